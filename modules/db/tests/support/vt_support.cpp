// vt_support.cpp: test doubles for the virtual tables and record sources
// (see vt_support.h).
#include "support/vt_support.h"

#include <cstring>
#include <iterator>

#include "db/rechandle.h"
#include "db/recsource.h"
#include "rt/byteorder.h"

namespace dbtest {

using namespace rt;

namespace {

std::map<std::pair<TextId, LanguageId>, std::string>& texts() {
  static std::map<std::pair<TextId, LanguageId>, std::string> t;
  return t;
}
// One global holds the replaced lookup, so only one VTTexts may live at a time; a second would
// save lookup itself as the fallback.
DbTextLookupFn g_savedLookup = nullptr;

u32 lookup(char* out, u32 size, TextId id, LanguageId language) {
  auto it = texts().find({id, language});
  if (it == texts().end()) return g_savedLookup(out, size, id, language);
  // An empty text, or one that does not fit with its terminator, gives 0 and an empty string
  // without asking the replaced lookup. A text of five characters needs a size of at least 6.
  if (it->second.empty() || it->second.size() >= size) {
    if (size) out[0] = 0;
    return 0;
  }
  std::memcpy(out, it->second.c_str(), it->second.size() + 1);
  return static_cast<u32>(it->second.size());
}

TableOpener g_linkNext = nullptr;

ErrorCode linkOpener(TableObj** out, ObjRec* key) {
  for (const RecSourceEntry& e : DB_RecSrcRegistry) {
    // An entry with table 0 ends the registry.
    if (e.table == 0) break;
    if (e.table == key->id) return DB_RecSrcOpen(out, key);
  }
  return g_linkNext(out, key);
}

MemTable* self(TableObj* t) { return reinterpret_cast<MemTable*>(t); }

u32 imageLength(const TD* td, u32 key) {
  // The key's segment data starts with the image length as a little-endian 16-bit number.
  return static_cast<u32>(RT_LoadLEI16(DB_TDKeySegments(td, key)));
}

// The seek over the table's index of `key`.
u32 seek(TableObj* t, void* buffer, const char* relation, uptr, u32 key) {
  MemTable* m = self(t);
  // Counted before the range check, so a seek on a key that does not exist counts as well.
  m->looked++;
  if (key >= m->index.size()) return 0;
  const auto& ix = m->index[key];
  const u8* b = static_cast<const u8*>(buffer);
  // The search image is copied first, because a hit overwrites the same buffer.
  const Image at(b, b + imageLength(m->td, key));
  for (const char* c = relation; *c; ++c) {
    auto it = ix.end();
    if (*c == '=') {
      it = ix.find(at);
    } else if (*c == '>') {
      it = ix.upper_bound(at);
    } else if (*c == '<') {
      auto below = ix.lower_bound(at);
      if (below != ix.begin()) it = std::prev(below);
    }
    // Reached with end when nothing fits or the character is unknown; the next relation is then
    // tried from the same image.
    if (it == ix.end()) continue;
    // A seek on key 0 returns the whole record in converted form, so the buffer must have room for
    // it. Other keys return only their key image.
    if (key == 0) {
      const Image& record = m->records.at(it->second);
      std::memcpy(buffer, record.data(), record.size());
      DB_TDConvertRecord(m->td, buffer, 1, 0);
    } else {
      std::memcpy(buffer, it->first.data(), it->first.size());
    }
    return static_cast<u8>(*c);
  }
  return 0;
}

u32 findSlot(TableObj* t, RecBuf* buf, const char* search, u32 key, const RecFilterState* f) {
  // The 0 is the extra argument handed to seek, which ignores it.
  return DB_RecSrcFind(self(t)->td, t, buf, search, f, seek, 0, key);
}

u32 countSlot(TableObj* t, u32 key, const RecFilterState* f) {
  return DB_RecSrcCount(self(t)->td, t, f, seek, 0, key);
}

}  // namespace

VTTexts::VTTexts() {
  texts().clear();
  g_savedLookup = DB_TextLookup;
  DB_TextLookup = lookup;
}

VTTexts::~VTTexts() {
  DB_TextLookup = g_savedLookup;
  texts().clear();
}

void VTTexts::set(TextId id, LanguageId language, const std::string& text) {
  texts()[{id, language}] = text;
}

RecSrcLink::RecSrcLink() {
  g_linkNext = DB_TableOpener;
  // The chain must be restored in reverse order of installing, as the destructor puts back exactly
  // the opener found here.
  DB_TableOpener = linkOpener;
}

RecSrcLink::~RecSrcLink() { DB_TableOpener = g_linkNext; }

void RowSourceInstall(MemTable* t) {
  auto* ops = const_cast<TableOps*>(t->head.ops);
  ops->Find = findSlot;
  // The empty slot makes the caller step by Find instead.
  ops->Next = nullptr;
  ops->Count = countSlot;
}

}  // namespace dbtest

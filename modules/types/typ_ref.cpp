// typ_ref.cpp: value references with their id table, and multilanguage
// values (see typ_ref.h).
//
// The id table: slot i holds a block, the handler the block had before it was
// entered, and a generation that grows each time the slot is freed. An id is
// generation << 20 | i (i from 1), so it fits in the 30 bits above the two
// flag bits of word 0, and an id kept after its block died names nothing. A
// map from block to slot lets the block's handler free the slot when the
// block is destroyed.
#include "types/typ_ref.h"

#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "rt/byteorder.h"
#include "rt/exc.h"
#include "platform/locale_table.h"
#include "rt/mem.h"
#include "rt/str.h"
#include "rt/taglist.h"
#include "types/typ_format.h"

namespace rt {

namespace {

// ---- the id table ----------------------------------------------------------------------

constexpr u32 INDEX_BITS = 20;
// Highest index an id can carry, 0xFFFFF or 1048575; `enter` refuses to add a slot past it.
constexpr u32 INDEX_MASK = (1u << INDEX_BITS) - 1;
// The counter in a slot is a full u32, but only its low 10 bits fit above the index, so both
// building and checking an id must mask it.
constexpr u32 GENERATION_MASK = (1u << 10) - 1;

// `previous` may be null, in which case the block's messages go on to MEM_DefaultHandler.
struct Slot {
  void* block;
  MsgHandler previous;
  u32 generation;
  bool used;
};

std::vector<Slot> g_slots(1);  // slot 0 is never used: id 0 is "no block"
// Used as a stack: the slot freed last is given out again first.
std::vector<u32> g_freeSlots;
// Must stay in step with g_slots: a block is a key here exactly while its slot is in use and names
// it.
std::unordered_map<void*, u32> g_slotOf;
u32 g_live = 0;

constexpr ErrorCode REF_ERR_TABLE_FULL = OSL_ERR_OUT_OF_MEMORY;

// Slot 5 with generation 3 gives 3 << 20 | 5 = 0x300005.
u32 idOf(u32 index) { return (g_slots[index].generation & GENERATION_MASK) << INDEX_BITS | index; }

// The slot must be in use. The map entry goes first because s.block is its key, and raising the
// generation makes ids already handed out fail the check in TYP_RefBlock.
void releaseSlot(u32 index) {
  Slot& s = g_slots[index];
  g_slotOf.erase(s.block);
  s.block = nullptr;
  s.previous = nullptr;
  s.used = false;
  s.generation++;
  g_freeSlots.push_back(index);
  g_live--;
}

// The handler of a block in the table: frees its id when the block is
// destroyed, then lets the block's own handler do the rest.
uptr refBlockHandler(void* block, u32 msg, u32 flags, uptr arg) {
  // The next handler is picked before the slot is released, since releaseSlot clears `previous`.
  MsgHandler next = MEM_DefaultHandler;
  auto it = g_slotOf.find(block);
  if (it != g_slotOf.end()) {
    u32 index = it->second;
    if (g_slots[index].previous) next = g_slots[index].previous;
    // Other messages, and a destroy without MEM_SEND_SELF, leave the id valid and are just passed
    // on.
    if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF)) releaseSlot(index);
  }
  return next(block, msg, flags, arg);
}

// The id of a block, entering it when it is not in the table.
u32 enter(void* block) {
  if (!block) return 0;
  auto it = g_slotOf.find(block);
  // A block already entered keeps its id and its handler. Installing refBlockHandler a second time
  // would store it as its own `previous`, and each message would then call it without end.
  if (it != g_slotOf.end()) return idOf(it->second);
  u32 index;
  if (!g_freeSlots.empty()) {
    index = g_freeSlots.back();
    g_freeSlots.pop_back();
  } else {
    // The current size is the next index, so it has to fit in the 20 index bits; the check comes
    // before the table grows.
    if (g_slots.size() > INDEX_MASK) ERR_Raise(REF_ERR_TABLE_FULL);
    index = static_cast<u32>(g_slots.size());
    g_slots.push_back(Slot{nullptr, nullptr, 0, false});
  }
  // The generation is left alone: a reused slot goes on from its grown count, so ids of its former
  // block don't match the new one.
  Slot& s = g_slots[index];
  s.block = block;
  s.used = true;
  s.previous = MEM_SetHandler(block, refBlockHandler);
  g_slotOf[block] = index;
  g_live++;
  return idOf(index);
}

// Copied bytewise because a reference inside a record may lie unaligned; reading the words through
// the pointer would assume alignment.
ValueRef loadRef(const ValueRef* ref) {
  ValueRef r;
  std::memcpy(&r, ref, sizeof r);
  return r;
}
void storeRef(ValueRef* ref, u32 word0, u32 word1) {
  ValueRef r{word0, word1};
  std::memcpy(ref, &r, sizeof r);
}

// Bit 1 stays clear, so a new owned word starts out unmodified. Id 0x300005 becomes 0xC00015, and
// id 0 becomes 1, owned without a block.
u32 ownedWord(u32 id) { return id << 2 | TYP_REF_OWNED; }

}  // namespace

void TYP_RefInit() {}

void* TYP_RefBlock(u32 word0) {
  if (!(word0 & TYP_REF_OWNED)) return nullptr;
  u32 id = word0 >> 2;
  // Undoes ownedWord and idOf: 0xC00015 gives id 0x300005, index 5 and generation 3. Id 0 lands on
  // slot 0 and is turned away.
  u32 index = id & INDEX_MASK;
  if (index == 0 || index >= g_slots.size()) return nullptr;
  const Slot& s = g_slots[index];
  if (!s.used || (s.generation & GENERATION_MASK) != id >> INDEX_BITS) return nullptr;
  return s.block;
}

u32 TYP_RefIsEmpty(u32 word0) {
  if (word0 == 0) return 1;
  // An owned word whose block is gone counts as empty too, while a handle does not.
  return (word0 & TYP_REF_OWNED) && !TYP_RefBlock(word0) ? 1 : 0;
}

void TYP_RefSetFlag(ValueRef* ref) {
  ValueRef r = loadRef(ref);
  storeRef(ref, r.word0 | TYP_REF_MODIFIED, r.word1);
}

void TYP_RefAssign(ValueRef* ref, void* block, void* newOwner) {
  ValueRef r = loadRef(ref);
  if (r.word0 & TYP_REF_OWNED) {
    void* old = TYP_RefBlock(r.word0);
    // When the reference is given the block it already has, that block must survive; `enter` then
    // returns the same id and only the modified mark is cleared.
    if (old && old != block) MEM_Free(old);
  }
  // A null block is stored as word 0 = 1, not 0; TYP_RefIsEmpty treats both as empty.
  u32 id = 0;
  if (block) {
    // With a null newOwner the block stays with the owner it has.
    if (newOwner) MEM_SetOwner(block, newOwner);
    id = enter(block);
  }
  storeRef(ref, ownedWord(id), 0);
}

u32 TYP_RefAssignCopy(ValueRef* ref, u32 source0, u32 source1, u32 flagRule, void* owner) {
  ValueRef r = loadRef(ref);
  void* mine = (r.word0 & TYP_REF_OWNED) ? TYP_RefBlock(r.word0) : nullptr;
  void* theirs = (source0 & TYP_REF_OWNED) ? TYP_RefBlock(source0) : nullptr;
  // Returns before the flag rule is applied, so the modified mark stays as it was as well.
  if (mine && mine == theirs) return r.word0;
  u32 word0;
  u32 word1;
  if (theirs) {
    // The copy is made before the old block goes, so that a failed copy
    // leaves the reference as it was.
    void* copy;
    // MEM_Clone takes no owner argument; the frame around the call names the owner for the copy.
    if (owner) {
      OwnerFrame frame;
      EXC_PushFrame(&frame, owner);
      copy = MEM_Clone(theirs);
      EXC_PopFrame(&frame);
    } else {
      copy = MEM_Clone(theirs);
    }
    word0 = ownedWord(enter(copy));
    word1 = 0;
  } else if (source0 & TYP_REF_OWNED) {
    // Owned without a block (or with an id whose block is gone): empty.
    word0 = TYP_REF_OWNED;
    word1 = 0;
  } else {
    word0 = source0;
    word1 = source1;
  }
  if (mine) MEM_Free(mine);
  // The mark exists only in owned words. In a handle bit 1 is part of the stored value and must be
  // copied untouched.
  if (word0 & TYP_REF_OWNED) {
    word0 &= ~TYP_REF_MODIFIED;
    if (flagRule == 0 || (flagRule == 2 && (source0 & TYP_REF_MODIFIED))) {
      word0 |= TYP_REF_MODIFIED;
    }
  }
  storeRef(ref, word0, word1);
  return word0;
}

u32 TYP_RefDataSize(u32 word0) {
  void* b = TYP_RefBlock(word0);
  return b ? MEM_Size(b) : 0;
}

i32 TYP_RefCompare(const ValueRef* pa, const ValueRef* pb) {
  ValueRef a = loadRef(pa);
  ValueRef b = loadRef(pb);
  bool aOwned = a.word0 & TYP_REF_OWNED;
  bool bOwned = b.word0 & TYP_REF_OWNED;
  // Swapping the sides leaves only an owned `a` for the code below. Here the swapped call has an
  // unowned second side, so it returns just -1, 0 or 1 and can be negated.
  if (!aOwned && bOwned) return -TYP_RefCompare(pb, pa);
  if (!aOwned) {
    if (a.word0 == 0 || b.word0 == 0) {
      if (a.word0 == b.word0) return 0;
      return a.word0 == 0 ? -1 : 1;
    }
    return 0;  // two handles of stored data
  }
  u32 sizeA = TYP_RefDataSize(a.word0);
  if (bOwned) {
    void* da = TYP_RefBlock(a.word0);
    void* db = TYP_RefBlock(b.word0);
    u32 sizeB = TYP_RefDataSize(b.word0);
    // Settled before the byte comparison because a side of size 0 may have no block at all, which
    // would make its pointer null.
    if (sizeA == 0 || sizeB == 0) return sizeA == sizeB ? 0 : (sizeA == 0 ? -1 : 1);
    return STR_CompareLen(da, db, sizeA, sizeB);
  }
  // Owned data of no bytes equals the empty word 0, though the two words differ.
  if (b.word0 == 0) return sizeA > 0 ? 1 : 0;
  if (sizeA == 0) return -1;
  // The stored data is not read: an unmodified block is taken to equal what the handle stands for.
  return (a.word0 & TYP_REF_MODIFIED) ? 1 : 0;
}

void TYP_RefResize(ValueRef* ref, u32 size) {
  ValueRef r = loadRef(ref);
  void* block = TYP_RefBlock(r.word0);
  if (!block) {
    // Without a block, resizing creates one; the null owner leaves it where MEM_Alloc put it.
    TYP_RefAssign(ref, MEM_Alloc(size), nullptr);
    return;
  }
  // Fetched before the resize, while the old address is still the key. `at` finds it because
  // TYP_RefBlock returns only blocks of slots in use.
  u32 index = g_slotOf.at(block);
  void* moved = block;
  MEM_Realloc(&moved, size);
  if (moved != block) {
    g_slotOf.erase(block);
    g_slotOf[moved] = index;
    // The slot and its generation stay the same, so the id in the reference remains right and the
    // reference need not be rewritten.
    g_slots[index].block = moved;
  }
}

u32 TYP_RefLiveIds() { return g_live; }

// ---- multilanguage values ------------------------------------------------------------------

namespace {

constexpr LanguageId APPLICATION_LANGUAGE = 0x0409;
// Looked up as itself only, with no fallback to other languages.
constexpr LanguageId SYSTEM_LANGUAGE = 2048;

const void* builtinLookup(TypeCode, const void* value, LanguageId* language) {
  // For 0x0807 the chain is 0x0807, 0x0407, 0x0409.
  LanguageId chain[3] = {*language, static_cast<LanguageId>(0x0400 | (*language & 0x3FF)),
                         APPLICATION_LANGUAGE};
  u32 count = *language == SYSTEM_LANGUAGE ? 1 : 3;
  LanguageId previous = 0;
  for (u32 i = 0; i < count; i++) {
    // Skips a repeated neighbour: 0x0809 gives 0x0809, 0x0409, 0x0409, and the last is not
    // searched again.
    if (i > 0 && chain[i] == previous) continue;
    previous = chain[i];
    if (const void* e = ML_Entry(value, chain[i])) {
      *language = chain[i];
      return e;
    }
  }
  *language = 0;
  return nullptr;
}

LanguageId builtinCurrentLanguage() { return APPLICATION_LANGUAGE; }

const void* builtinTextValue(u32 textId, TypeCode type, LanguageId) {
  // Callers keep pointers into these vectors. Map nodes don't move when others are added, and a
  // stored vector is not changed afterwards, so the pointers stay good.
  static std::map<u64, std::vector<u8>> cache;
  u64 key = static_cast<u64>(textId) << 16 | type;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second.data();
  char text[262];
  u32 n = TYP_TextLookup(text, sizeof text, textId);
  // A missing text is not cached, so a later call looks it up again.
  if (n == 0) return nullptr;
  i32 max = TYP_MaxSize(type);
  // A type without a positive maximum size gets 1024 bytes.
  std::vector<u8> value(max > 0 ? static_cast<u32>(max) : 1024u, 0);
  TYP_Evaluate(value.data(), static_cast<u32>(value.size()), type, text, n, nullptr, nullptr);
  return cache.emplace(key, std::move(value)).first->second.data();
}

// The abbreviations of the locale stand-in's languages.
u32 builtinAbbrev(char* out, u32 size, LanguageId language) {
  if (!out || size == 0) return 0;
  // Zero is success for this call; the function itself returns 0 for "no abbreviation", otherwise
  // the length without the terminator.
  if (plt::PLT_GetLocaleInfo(language, plt::PLT_LOCALE_SABBREVLANGNAME, out, size) != 0) return 0;
  return static_cast<u32>(std::strlen(out));
}

// Matched like an Option name (a leading part, letter case aside); 0 when
// no abbreviation matches.
LanguageId builtinLanguageOf(const char* abbrev, u32 length) {
  u8 list[512];
  // Entry id 0 ends a tag list, so clearing the first entry header makes a valid empty list for
  // TAG_Set to extend.
  std::memset(list, 0, 4);
  for (unsigned i = 0; const unsigned id = plt::PLT_LanguageAt(i); i++) {
    char abbrev3[8];
    const u32 n = builtinAbbrev(abbrev3, sizeof abbrev3, static_cast<LanguageId>(id));
    // Names are filed under value + 1, the same shift as in the check after the evaluation:
    // language 1031 has tag 1032. The length n + 1 takes in the terminator.
    if (n) TAG_Set(list, sizeof list, static_cast<u16>(id + 1), abbrev3, n + 1);
  }
  TypNameSource src{{TYP_TAGLIST, list, nullptr}};
  i32 v = 0;
  u32 used = 0;
  ErrorCode code = TYP_EvalNameOrNumber(&v, abbrev, length, &used, src, nullptr);
  // The evaluation also accepts a plain number, so the result must still be one of the listed
  // languages.
  if (code != 0 || v <= 0 || v > 0xFFFF || !TAG_Find(list, static_cast<u16>(v + 1))) return 0;
  return static_cast<LanguageId>(v);
}

bool isMultilanguage(TypeCode t) { return t == TYP_ML_TEXT || t == TYP_ML_VALUE; }

// Quoted text with inner quotes doubled (see typ_ref.h for when).
void readToken(const char* t, u32 n, const char* specials, std::string* token, u32* used) {
  // For `"a;b"=x` the token is a;b and `used` is 5, quotes included. An unquoted token stops at a
  // special character, and also at a zero byte, because strchr matches the terminator of
  // `specials`.
  token->clear();
  u32 i = 0;
  if (n > 0 && t[0] == '"') {
    i = 1;
    while (i < n) {
      if (t[i] == '"') {
        if (i + 1 < n && t[i + 1] == '"') {
          *token += '"';
          i += 2;
          continue;
        }
        i++;
        break;
      }
      *token += t[i++];
    }
  } else {
    while (i < n && !std::strchr(specials, t[i])) *token += t[i++];
  }
  *used = i;
}

}  // namespace

// Formatting and evaluating go through these pointers, not the built-in functions.
// ML_LanguageAbbrev and ML_LanguageOfAbbrev should be replaced together, so that written names can
// be read back.
MlLookupFn ML_Lookup = builtinLookup;
MlLanguageFn ML_CurrentLanguage = builtinCurrentLanguage;
MlTextValueFn ML_TextValue = builtinTextValue;
MlAbbrevFn ML_LanguageAbbrev = builtinAbbrev;
MlLanguageOfFn ML_LanguageOfAbbrev = builtinLanguageOf;

const void* ML_Entry(const void* value, LanguageId language) {
  // Language 0 can't be searched for, as id 0 marks the end of the list.
  if (!value || language == 0) return nullptr;
  const u8* e = TAG_Find(value, language);
  return e ? TAG_EntryData(e) : nullptr;
}

const void* ML_GetLanguageProperty(const void* propertyList, TypeCode id) {
  const u8* e = TAG_Find(propertyList, id);
  if (!e) return nullptr;
  // The property's type along its base chain, stopping at a multilanguage
  // type (class 7 need not be asked for its base).
  TypeCode t = id;
  // Ends at a type that is its own base; the limit of 16 steps guards against a chain that loops.
  for (int i = 0; i < 16 && !isMultilanguage(t); i++) {
    TypeCode b = TYP_BaseType(t);
    if (b == t) break;
    t = b;
  }
  if (!isMultilanguage(t)) return nullptr;
  // A local copy, since ML_Lookup overwrites it with the language found, which is dropped here.
  LanguageId language = ML_CurrentLanguage();
  return ML_Lookup(t, TAG_EntryData(e), &language);
}

const void* ML_GetTextIdProperty(const void* propertyList, TypeCode id, TypeCode type) {
  const u8* e = TAG_Find(propertyList, id);
  // The id takes four bytes, so a shorter entry is treated like a missing one.
  if (!e || TAG_DataLen(e) < 4) return nullptr;
  return ML_TextValue(RT_LoadLE32(TAG_EntryData(e)), type, ML_CurrentLanguage());
}

u32 ML_FormatValue(char* out, u32 outSize, const void* value, TypeCode rootType, TypeCode,
                   const u8* format, const TypParam* params) {
  if (!isMultilanguage(rootType)) TYP_RaiseTypeError(rootType, TYP_ERR_BAD_SUBTYPE);
  if (outSize == 0) TYP_CheckOutputOverflow();
  // The second byte is read only when the first is not the terminator.
  const bool lines =
      format && (format[0] == TYP_FC_FLAG22 || (format[0] && format[1] == TYP_FC_FLAG22));
  char* o = out;
  u32 room = outSize;
  auto putByte = [&](char c) {
    // Needs room for the byte and the terminator that follows it, so the output is a terminated
    // string after each step.
    if (room < 2) TYP_CheckOutputOverflow();
    *o++ = c;
    room--;
    *o = 0;
  };
  out[0] = 0;
  const u8* e = static_cast<const u8*>(value);
  // The value may start with a link instead of an entry; it is followed before the test for an
  // empty list.
  if (e && TAG_Id(e) == TAG_LINK) e = TAG_NextLinked(e);
  // An empty value gives length 0 without the bytes 9 and 11, even in the form with line breaks.
  // The low 16 bits of the result are the length, the high ones the alignment.
  if (!e || TAG_Id(e) == 0) return static_cast<u32>(TYP_ALIGN_LEFT) << 16;
  if (lines) putByte(9);
  bool first = true;
  for (; e && TAG_Id(e) != 0; e = TAG_NextLinked(e)) {
    if (!first) {
      putByte(';');
      if (lines) putByte(10);
    }
    first = false;
    LanguageId language = TAG_Id(e);
    char abbrev[32];
    if (!ML_LanguageAbbrev(abbrev, sizeof abbrev, language)) {
      STR_UIntToText(abbrev, language, 0);
    }
    // Advances `o` and `room` itself, which keeps putByte and the final length right.
    TYP_FormatQuoted(&o, &room, abbrev, TYP_TEXT, ";=", nullptr, nullptr);
    putByte('=');
    const u8* data = TAG_EntryData(e);
    u32 n = TAG_DataLen(e);
    if (rootType == TYP_ML_TEXT) {
      // The entry's text, never read past the entry.
      char text[262];
      // The entry may lack a terminator, so the search stops at its length; the cap of 260 leaves
      // space for the zero in `text`.
      u32 k = static_cast<u32>(strnlen(reinterpret_cast<const char*>(data), n));
      if (k > 260) k = 260;
      std::memcpy(text, data, k);
      text[k] = 0;
      TYP_FormatQuoted(&o, &room, text, TYP_TEXT, ";=", nullptr, params);
    } else {
      TYP_FormatQuoted(&o, &room, data, TYP_TAGLIST, ";=", nullptr, params);
    }
  }
  if (lines) putByte(11);
  return static_cast<u32>(o - out) | static_cast<u32>(TYP_ALIGN_LEFT) << 16;
}

ErrorCode ML_EvaluateValue(void* out, u32 outSize, TypeCode rootType, TypeCode declaredType,
                           const char* text, u32 length, u32* position, const CatchList* catches,
                           const TypParam* params) {
  if (!isMultilanguage(rootType)) TYP_RaiseTypeError(rootType, TYP_ERR_BAD_SUBTYPE);
  // Even an empty list needs its four-byte end entry.
  if (outSize < 4)
    ERR_RaiseArgs(TYP_ERR_COPY_SIZE, {ErrArg{2, TYP_TYPECODE, declaredType, nullptr, {}}});
  // Built aside so that `out` is written only on success. Rounding down, 10 bytes to 8 for
  // example, keeps the finished list within `out`. The zeros already form an empty list.
  std::vector<u8> list(RT_RoundDown4(outSize), 0);
  const char* t = text;
  u32 rest = length;
  u32 used = 0;
  // The three move together, so `t + rest` stays the end of the text and `used` is what `position`
  // grows by.
  auto advance = [&](u32 k) {
    t += k;
    rest -= k;
    used += k;
  };
  // `position` is moved up to the failing place whether the error is caught and returned or
  // raised.
  auto fail = [&](ErrorCode code) -> ErrorCode {
    *position += used;
    if (ERR_IsCaught(catches, code)) return code;
    std::string shown(text, length < 260 ? length : 260);
    ERR_RaiseArgs(code, {ErrArg{5, TYP_TYPECODE, declaredType, nullptr, {}}, ArgInt(3, outSize),
                         ArgText(10, shown.c_str()), ArgInt(11, used)});
  };
  if (rest > 0 && t[0] == 9) advance(1);
  // The closing byte 11 of the form with line breaks.
  u32 closing = 0;
  // Taken off before parsing, or the last value would swallow it.
  if (rest > 0 && t[rest - 1] == 11) {
    rest--;
    closing = 1;
  }
  // Texts get 260 characters and a terminator.
  std::vector<u8> value(rootType == TYP_ML_TEXT ? 261u : 1024u);
  while (rest > 0) {
    std::string token;
    u32 k = 0;
    readToken(t, rest, ";=", &token, &k);
    // An empty unquoted token, as before a stray ";", ends the loop without an error; the unread
    // rest is left to the caller through `position`.
    if (k == 0) break;
    LanguageId language = ML_LanguageOfAbbrev(token.data(), static_cast<u32>(token.size()));
    if (language == 0) {
      // Not a language of the list: shown with the abbreviations there are.
      u8 names[512];
      std::memset(names, 0, 4);
      // Ids up to 0x3FFF are tried to collect the names for the message, filed under id + 1 as in
      // builtinLanguageOf.
      for (LanguageId id = 1; id != 0 && id < 0x4000; id++) {
        char a[32];
        if (ML_LanguageAbbrev(a, sizeof a, id)) {
          TAG_Set(names, sizeof names, static_cast<u16>(id + 1), a,
                  static_cast<u32>(std::strlen(a) + 1));
        }
      }
      *position += used;
      if (ERR_IsCaught(catches, TYP_ERR_EVAL_RANGE)) return TYP_ERR_EVAL_RANGE;
      TypNameSource src{{TYP_TAGLIST, names, nullptr}};
      TYP_RaiseNameError(TYP_ERR_EVAL_RANGE, src, declaredType, outSize, text, length, used, 0,
                         65535);
    }
    advance(k);
    while (rest > 0 && t[0] == ' ') advance(1);
    if (rest == 0 || t[0] != '=') return fail(TYP_ERR_EVAL_INVALID);
    advance(1);
    u32 pos = 0;
    u32 remaining = rest;
    const char* p = t;
    ErrorCode code = TYP_EvaluateToken(value.data(), static_cast<u32>(value.size()),
                                       rootType == TYP_ML_TEXT ? TYP_TEXT : TYP_TAGLIST, &p,
                                       &remaining, &pos, ";=", params);
    // Done before the error check, so that a failure is reported where the value stopped being
    // readable.
    advance(static_cast<u32>(p - t));
    if (code != 0) return fail(code);
    // The stored size is that of the value found, not of the scratch buffer: "Item" takes 5 bytes.
    u32 size = rootType == TYP_ML_TEXT
                   ? static_cast<u32>(strnlen(reinterpret_cast<char*>(value.data()), 260) + 1)
                   : TAG_Size(value.data());
    TAG_Set(list.data(), static_cast<u32>(list.size()), language, value.data(), size);
    if (rest == 0) break;
    if (t[0] != ';') return fail(TYP_ERR_EVAL_INVALID);
    // A ";" at the very end is accepted, since the loop then finds nothing left.
    advance(1);
    while (rest > 0 && (t[0] == 10 || t[0] == 11)) advance(1);
  }
  // Only the list itself is copied; bytes of `out` behind it keep their content. The closing byte
  // counts as read only if all before it was: byte 9, "ENU=Item" and byte 11 give 9 + 1 = 10.
  std::memcpy(out, list.data(), TAG_Size(list.data()));
  *position += used + (rest == 0 ? closing : 0);
  return 0;
}

}  // namespace rt

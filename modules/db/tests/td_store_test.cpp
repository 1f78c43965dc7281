// Stored table definitions: a golden definition with every kind of property
// (td_golden.bin, written by an earlier run of this code) read back and
// written again byte for byte, and damaged or hostile variants refused with
// an error.
//
// VELDR_WRITE_GOLDEN=1 rewrites the golden file from the table built below;
// do that only when the stored form is meant to change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "db/td.h"
#include "db/td_store.h"
#include "db/td_template.h"
#include "db_fixture.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "rt/varray.h"

using namespace rt;

namespace {

// Three tests share the template from goldenTable(), which DB_TDFromTemplate compiles and
// storeForm turns into plain bytes. The first sends those bytes through DB_TDFromStored, back to a
// template and through the compiler again, expecting identical bytes at each stage. The second
// patches chosen places in a good stream and checks which error comes back. The third overwrites
// random bytes from a fixed seed, looking for reads past the buffer. The golden file pins the
// bytes, so changing the stored content of goldenTable() fails the first test until that file is
// rewritten.
class TdStore : public dbtest::DbTest {};

using Bytes = std::vector<u8>;

// Copies the object representation, so multi-byte values come out in the byte order of the machine
// running the test.
template <class T>
Bytes bytesOf(const T& v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

Bytes words(std::initializer_list<u32> w) {
  Bytes b;
  for (u32 x : w) {
    const Bytes one = bytesOf(x);
    b.insert(b.end(), one.begin(), one.end());
  }
  return b;
}

// The field must already have been added: its number is turned into an index into the field array,
// and the lookup's result is not tested before that index is used.
void fieldProp(TD* t, u32 field, TypeCode id, const Bytes& value) {
  u32 index;
  DB_TDTemplateField(t, field, &index);
  DA_SetTag(DB_TDFieldArrayDesc(t), index, id, value.data(), static_cast<u32>(value.size()));
}

// A table with every kind of property a definition holds.
TD* goldenTable() {
  TD* t = DB_NewTDTemplate(50100, "Golden");
  DB_TDAddField(t, 1, TYP_CODE, 22, "No.");
  DB_TDAddField(t, 2, TYP_TEXT, 51, "Name");
  DB_TDAddField(t, 3, TYP_OPTION, 4, "Kind");
  DB_TDAddField(t, 4, TYP_DECIMAL, 12, "Amount");
  DB_TDAddField(t, 5, TYP_DECIMAL, 12, "Balance");
  DB_TDAddField(t, 6, TYP_INTEGER, 4, "Filter");
  DB_TDAddField(t, 7, TYP_VALUEREF, 8, "Picture");
  DB_TDAddField(t, 8, TYP_DATE, 4, "Old");
  DB_TDAddField(t, 9, TYP_CODE, 12, "Group");
  fieldProp(t, 1, DB_PROP_CAPTIONID, words({0x7710001}));
  fieldProp(t, 1, DB_PROP_NUMERICCODE, words({1}));
  // Option captions: entries value + 1 with their texts.
  const u8 options[] = {1, 0, 0x0B, 0, 'N', 'o', 'n', 'e', 0, 0, 0, 0,
                        2, 0, 4,    0, 'O', 'n', 'e', 0,   0, 0, 0, 0};
  // Each entry is a 16-bit tag, a 16-bit length word and the data. 0x0B is 8 | 3: eight data
  // bytes, the last three padding after "None" and its null. "One" with its null fills 4 bytes
  // exactly, so its length word is plain 4. A zero word follows, giving 12 + 8 + 4 = 24 bytes.
  fieldProp(t, 3, DB_PROP_OPTIONSTRING, Bytes(std::begin(options), std::end(options)));
  // Same layout in one entry: tag 0x8B00, length 4, value 1. By the value + 1 rule above, that
  // value's caption is entry 2, "One".
  fieldProp(t, 3, DB_PROP_INITVALUE, Bytes{0x00, 0x8B, 4, 0, 1, 0, 0, 0});
  // A FlowField: Sum of field 5 of table 50101, no filters.
  fieldProp(t, 4, DB_PROP_FIELDCLASS, words({DB_CLASS_FLOWFIELD}));
  fieldProp(t, 4, DB_PROP_CALCFORMULA, words({50101, 5, 0, 0, 0}));
  fieldProp(t, 6, DB_PROP_FIELDCLASS, words({DB_CLASS_FLOWFILTER}));
  // A table relation to table 50101, field 1, with the relation flags.
  const u8 relation[] = {1,    0,    20, 0, 0x3D, 0x13, 4, 0, 0xB5, 0xC3, 0, 0,
                         0x3E, 0x13, 4,  0, 1,    0,    0, 0, 0,    0,    0, 0};
  // One outer entry, tag 1, whose 20 data bytes are a nested list: 0x133D holds 0xC3B5 = 50101,
  // 0x133E holds 1, and a zero word follows, so 8 + 8 + 4 = 20.
  fieldProp(t, 9, DB_PROP_TABLERELATION, Bytes(std::begin(relation), std::end(relation)));
  fieldProp(t, 9, DB_PROP_RELATION_1369, words({0}));
  fieldProp(t, 9, DB_PROP_1348, words({2}));
  // A disabled field stays in the definition: the golden test still counts nine fields with
  // DB_FIELDS_ALL.
  fieldProp(t, 8, DB_PROP_ENABLED, words({0}));
  DB_TDAddKey(t, {1});
  DB_TDSetKeyProp(t, 0, DB_PROP_1373, words({1}).data(), 4);
  DB_TDAddKey(t, {2}, {5});
  DB_TDAddKey(t, {9, 2});
  // Key indexes start at 0, so this disables {9, 2}; the golden test checks that key 2 is still
  // disabled after loading.
  DB_TDSetKeyProp(t, 2, DB_PROP_KEYENABLED, words({0}).data(), 4);
  auto tableProp = [&](TypeCode id, const Bytes& v) {
    // Table properties are tags on the container's DB_TD_FIELDS item, whereas fieldProp tags
    // single entries of the field array.
    DA_SetTag(&t->container, DB_TD_FIELDS, id, v.data(), static_cast<u32>(v.size()));
  };
  tableProp(DB_PROP_CAPTIONID, words({0x7710000}));
  tableProp(DB_PROP_TABLESWITCH, words({1}));
  tableProp(DB_PROP_TABLECONTEXT, words({7}));
  tableProp(DB_PROP_DATAPERCOMPANY, words({0}));
  tableProp(DB_PROP_TABLEFIELDS, words({1, 2, 0}));
  return t;
}

// The block's length is known only from MEM_Size, so the bytes are copied out before the block is
// freed; callers get a vector and have nothing to release.
Bytes storeForm(TD* td) {
  void* b = DB_TDStoreForm(td);
  Bytes out(static_cast<u8*>(b), static_cast<u8*>(b) + MEM_Size(b));
  MEM_Free(b);
  return out;
}

// A file that cannot be opened gives an empty vector, which the caller must test for.
Bytes readFile(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST_F(TdStore, GoldenDefinitionReadsBackAndWritesAgainByteForByte) {
  TD* tpl = goldenTable();
  TD* td = DB_TDFromTemplate(tpl, nullptr);
  const Bytes written = storeForm(td);
  if (std::getenv("VELDR_WRITE_GOLDEN")) {
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before readFile opens it below.
    std::ofstream("td_golden.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(written.data()),
               static_cast<std::streamsize>(written.size()));
  }
  const Bytes golden = readFile("td_golden.bin");
  ASSERT_FALSE(golden.empty()) << "td_golden.bin missing (run from the tests folder)";
  // Compared before anything is loaded, so a change in the writer shows here separately from one
  // in the reader.
  EXPECT_EQ(written, golden);

  ObjRec row{};
  row.type = DB_OBJTYPE_TABLE;
  row.id = 50100;
  std::strcpy(row.name, "Golden");
  TD* back = DB_TDFromStored(golden.data(), static_cast<u32>(golden.size()), &row);
  EXPECT_EQ(storeForm(back), golden);
  EXPECT_EQ(DB_TDSameStoredLayout(td, back), 1u);
  EXPECT_EQ(back->recordSize, td->recordSize);
  EXPECT_EQ(back->pkLength, td->pkLength);
  EXPECT_EQ(back->tableContext, 7);
  EXPECT_EQ(back->obj.id, 50100);
  EXPECT_EQ(DB_TDFieldCount(back, DB_FIELDS_ALL), 9u);
  EXPECT_EQ(DB_TDKeyEnabled(back, 2), 0u);
  for (u32 i = 0; i < DB_TDFieldSlots(td); i++) {
    // Compares whole descriptors as raw bytes, the sentinel's included, so a difference in any
    // member fails.
    EXPECT_EQ(std::memcmp(DB_TDFieldAt(td, i), DB_TDFieldAt(back, i), sizeof(FieldDesc)), 0) << i;
  }
  // Back to a template (fields by number, no sentinel) and compiled again:
  // the same stored form.
  TD* again = DB_TDToTemplate(back);
  EXPECT_EQ(again->isTemplate, 1u);
  EXPECT_EQ(DB_TDFieldSlots(again), 9u);
  for (u32 i = 0; i < 9; i++) EXPECT_EQ(DB_TDFieldAt(again, i)->number, i + 1);
  TD* recompiled = DB_TDFromTemplate(again, nullptr);
  EXPECT_EQ(storeForm(recompiled), golden);
  MEM_Free(recompiled);
  MEM_Free(again);
  MEM_Free(back);
  MEM_Free(td);
  MEM_Free(tpl);
}

// The place of a field's descriptor words (number, flags, type, offset) in a
// stored form.
size_t descriptorAt(const Bytes& stored, const FieldDesc* f) {
  // Skips the first 4 bytes of FieldDesc; the 12 that follow are the ones searched for.
  const u8* key = reinterpret_cast<const u8*>(f) + 4;
  // Adding 12 to i, rather than subtracting it from the size, keeps the unsigned arithmetic from
  // wrapping on a stream shorter than 12 bytes.
  for (size_t i = 0; i + 12 <= stored.size(); i++)
    if (std::memcmp(stored.data() + i, key, 12) == 0) return i;
  return std::string::npos;
}

TEST_F(TdStore, DamagedAndHostileDefinitionsAreRefused) {
  TD* td = DB_TDFromTemplate(goldenTable(), nullptr);
  const Bytes good = storeForm(td);
  // Indexed by slot, not field number, with the sentinel last. From each position the number is at
  // +0, the type at +8 and the offset at +10, which is where the cases below write.
  std::vector<size_t> at;
  for (u32 i = 0; i < DB_TDFieldSlots(td); i++) {
    at.push_back(descriptorAt(good, DB_TDFieldAt(td, i)));
    ASSERT_NE(at.back(), std::string::npos) << i;
  }
  const size_t sentinel = at.back();
  auto set16 = [](Bytes& b, size_t p, u16 v) { std::memcpy(b.data() + p, &v, 2); };
  auto set32 = [](Bytes& b, size_t p, u32 v) { std::memcpy(b.data() + p, &v, 4); };
  // Marks the cases that compare only the error code and leave the message text alone.
  const TdCheck none = TdCheck::ok;

  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    ErrorCode code;
    TdCheck check;
  } cases[] = {
      {"offsets out of order", [&](Bytes& b) { set16(b, at[1] + 10, 200); }, DB_ERR_STORED_TD,
       TdCheck::offsets},
      {"a size larger than its type", [&](Bytes& b) { set16(b, sentinel + 10, 400); },
       DB_ERR_STORED_TD, TdCheck::offsets},
      {"first offset not 0", [&](Bytes& b) { set16(b, at[0] + 10, 4); }, DB_ERR_STORED_TD,
       TdCheck::offsets},
      {"a type no field has", [&](Bytes& b) { set16(b, at[2] + 8, 0x1234); }, DB_ERR_STORED_TD,
       TdCheck::fieldType},
      {"Integer turned Text without a length",
       [&](Bytes& b) {
         // Picks the first real field whose type word is 0x8700, low byte first. Its offset and
         // its neighbours' stay as they were, so the space left for it no longer suits the new
         // type.
         for (size_t p : at)
           if (p != sentinel && b[p + 8] == 0x00 && b[p + 9] == 0x87) {
             set16(b, p + 8, TYP_TEXT);
             break;
           }
       },
       DB_ERR_STORED_TD, TdCheck::offsets},
      {"a number twice", [&](Bytes& b) { set32(b, at[1], DB_TDFieldAt(td, 0)->number); },
       DB_ERR_STORED_TD, TdCheck::fieldNumber},
      {"number 0 before the end", [&](Bytes& b) { set32(b, at[1], 0); }, DB_ERR_STORED_TD,
       TdCheck::fieldNumber},
      {"no sentinel", [&](Bytes& b) { set32(b, sentinel, 77); }, DB_ERR_STORED_TD,
       TdCheck::sentinel},
      {"header length off by 4", [&](Bytes& b) { set32(b, 0, static_cast<u32>(b.size())); },
       DB_ERR_STORED_TD, TdCheck::header},
      {"caller data of another length", [&](Bytes& b) { set32(b, 12, 8); }, DB_ERR_STORED_TD,
       TdCheck::header},
      {"nested count beyond reason", [&](Bytes& b) { set32(b, 8, 1000000); }, DB_ERR_STORED_TD,
       TdCheck::header},
      {"not a table definition", [&](Bytes& b) { set32(b, 24, 0x1302); }, DB_ERR_STORED_TYPE_TAG,
       none},
      {"another version", [&](Bytes& b) { set32(b, 32, 2); }, DB_ERR_STORED_VERSION, none},
      {"a property list running past its item",
       [&](Bytes& b) {
         // The name entry of field "Name": {02 0B, size 8 | 3, "Name" 0}.
         const u8 entry[] = {0x02, 0x0B, 0x0B, 0x00, 'N', 'a', 'm', 'e', 0};
         auto it = std::search(b.begin(), b.end(), std::begin(entry), std::end(entry));
         // A failed assertion leaves only this lambda; the copy is then unchanged and the
         // ASSERT_NE against the good bytes stops the test.
         ASSERT_NE(it, b.end());
         it[2] = 0xFC;  // 252 bytes of data
       },
       DB_ERR_STORED_TD, TdCheck::fieldProps},
      {"option captions running past their entry",
       [&](Bytes& b) {
         const u8 entry[] = {0x01, 0x00, 0x0B, 0x00, 'N', 'o', 'n', 'e', 0};
         auto it = std::search(b.begin(), b.end(), std::begin(entry), std::end(entry));
         ASSERT_NE(it, b.end());
         // The enclosing property keeps its correct length of 24, so the fault shows only when the
         // captions inside it are walked: 252 bytes cannot fit.
         it[2] = 0xFC;
       },
       DB_ERR_STORED_TD, TdCheck::fieldProps},
  };
  for (Case& c : cases) {
    Bytes b = good;
    c.damage(b);
    ASSERT_NE(b, good) << c.what;
    dbtest::Raised r =
        dbtest::raise([&] { DB_TDFromStored(b.data(), static_cast<u32>(b.size()), nullptr); });
    EXPECT_EQ(r.code, c.code) << c.what;
    if (c.check != none) {
      // The closing parenthesis is part of the search, so check 1 is not mistaken for check 12.
      EXPECT_NE(r.text.find("(check " + std::to_string(static_cast<u32>(c.check)) + ")"),
                std::string::npos)
          << c.what << ": " << r.text;
    }
  }

  // Every cut of the stream is refused.
  for (size_t n = 0; n < good.size(); n++) {
    // Runs from the empty stream to one byte short of the whole. Any error will do, since the code
    // may depend on where the cut falls.
    EXPECT_NE(
        dbtest::raise([&] { DB_TDFromStored(good.data(), static_cast<u32>(n), nullptr); }).code, 0u)
        << n;
  }
  MEM_Free(td);
}

TEST_F(TdStore, RandomDamageNeverReadsOutOfBounds) {
  TD* td = DB_TDFromTemplate(goldenTable(), nullptr);
  const Bytes good = storeForm(td);
  MEM_Free(td);
  // The fixed seed gives the same sequence of draws on every run, so a failing round can be
  // repeated.
  std::mt19937 rng(14);
  u32 accepted = 0;
  for (int round = 0; round < 3000; round++) {
    Bytes b = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // Draws may hit one position twice or write the value already there, so a round can leave the
    // definition intact and be accepted.
    for (int i = 0; i < flips; i++) b[rng() % b.size()] = static_cast<u8>(rng());
    // Each copy lies in a block of exactly its size, so that the sanitizers
    // see any read past it.
    u8* exact = static_cast<u8*>(std::malloc(b.size()));
    std::memcpy(exact, b.data(), b.size());
    if (dbtest::raise([&] {
          // Reached only when loading succeeds; a raised error skips this free and is not counted
          // as accepted.
          MEM_Free(DB_TDFromStored(exact, static_cast<u32>(b.size()), nullptr));
        }).code == 0)
      accepted++;
    std::free(exact);
  }
  // Most damage is found; what passes is a definition that checks out.
  EXPECT_LT(accepted, 3000u);
}

}  // namespace

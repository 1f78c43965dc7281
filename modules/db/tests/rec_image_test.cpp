// rec_image_test.cpp: the BLOB read, record and key images, key mappings,
// the export and import of tables (round trip, the paths by table, the
// translation between collations, damaged items refused), rows from texts
// and the size estimate.
#include "db/rec_image.h"
#include "db/txn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/field.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/zerorun.h"
#include "rec_fixture.h"
#include "rt/byteorder.h"
#include "rt/mem.h"
#include "support/memtable_batch.h"
#include "types/cht.h"

using namespace rt;
using namespace dbtest;
using rttest::raisedBy;

namespace {

constexpr i32 kPlain = 50300;
constexpr i32 kCompanies = 2000000006;
constexpr i32 kPermissions = 2000000005;
constexpr i32 kSmall = 50301;  // Items with fewer fields, another layout

// The record write the import and DB_FillTable go through: the class's
// Insert, a failure raised.
u32 gInserts = 0;
ErrorCode insertDirect(Rec* rec, RecBuf* buf, u32) {
  gInserts++;
  if (const ErrorCode c = rec->ops->Insert(rec->table, buf, 1, 0))
    DB_Raise(c, {DB_ArgRec(DB_ARG_TABLE, rec)});
  return 0;
}

TD* BuildPlain(i32 number) {
  return DB_TDBuild(
      number, nullptr,
      {TDName("Plain"), TDField(1, TYP_CODE), TDText(DB_PROP_FIELDNAME, "No."),
       TDInt(DB_PROP_LENGTH, 10), TDField(2, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Name"),
       TDInt(DB_PROP_LENGTH, 30), TDFields(DB_PROP_KEYFIELDS, {1}), TDCompile()});
}

class ImageTest : public RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    batch_ = new MemTableBatch(*chain_);
    gInserts = 0;
    previous_ = DB_SetRecordInserter(insertDirect);
    items_ = BuildItems(kItems, true);
    chain_->define(kItems, items_);
    rec_ = Open(kItems);
    buf_ = DB_RecBufAlloc(rec_);
    // Imports lock their table for writing, which needs a write transaction.
    DB_TxnBegin();
  }
  void TearDown() override {
    DB_TxnEnd(1);
    DB_SetRecordInserter(previous_);
    DB_ObjCachePurgeCaught();
    delete batch_;
    RecTest::TearDown();
  }
  const FieldDesc* F(u32 n) { return DB_TDField(items_, n, 1); }
  ValueRef Ref(RecBuf* b) {
    ValueRef r;
    std::memcpy(&r, DB_RecBufData(b) + F(kPicture)->offset, sizeof r);
    return r;
  }
  void SetRef(RecBuf* b, ValueRef r) {
    std::memcpy(DB_RecBufData(b) + F(kPicture)->offset, &r, sizeof r);
  }
  // An Items record in the buffer: number, name, quantity, and a BLOB handle
  // whose data the table holds when `blob` is not empty.
  void Fill(RecBuf* b, const std::string& no, const std::string& name, i32 qty,
            const std::string& blob = "") {
    DB_RecClear(rec_, b);
    DB_RecSetField(rec_, b, F(kNo), TYP_TEXT, no.c_str(), static_cast<i32>(no.size() + 1), 0);
    DB_RecSetField(rec_, b, F(kName), TYP_TEXT, name.c_str(), static_cast<i32>(name.size() + 1), 0);
    DB_RecSetField(rec_, b, F(kQty), TYP_INTEGER, &qty, 4, 0);
    if (!blob.empty()) {
      MemTable* t = MemTableOf(rec_);
      const u32 handle = 0x100 + 4 * static_cast<u32>(t->blobs.size());
      t->blobs[handle] = Image(blob.begin(), blob.end());
      SetRef(b, ValueRef{handle, 0});
    }
  }
  void Insert(RecBuf* b) { MemTableOf(rec_)->insert(DB_RecBufData(b)); }
  std::string Name(RecBuf* b) {
    return reinterpret_cast<const char*>(DB_RecBufData(b) + F(kName)->offset);
  }
  // Every item of a table's export.
  std::vector<Image> Export(i32 table, const char* company) {
    std::vector<Image> items;
    TableExport* r = DB_TableExportOpen(table, company);
    void* out = nullptr;
    u32 length = 0;
    while (DB_TableExportNext(r, &out, &length)) {
      const u8* p = static_cast<const u8*>(out);
      items.emplace_back(p, p + length);
    }
    EXPECT_EQ(DB_TableExportNext(r, &out, &length), 0u);  // stays at the end
    if (out) MEM_Free(out);
    DB_TableExportClose(r);
    return items;
  }

  MemTableBatch* batch_ = nullptr;
  DbRecInsertFn previous_ = nullptr;
  TD* items_ = nullptr;
  Rec* rec_ = nullptr;
  RecBuf* buf_ = nullptr;
};

// ---- BLOB reads ---------------------------------------------------------------------------

TEST_F(ImageTest, ABlobIsReadFromTheLoadedBlockTheStoredRecordOrTheBuffer) {
  Fill(buf_, "A1", "Stored", 1, "stored data");
  Insert(buf_);
  // The buffer names other data than the stored record does.
  MemTable* t = MemTableOf(rec_);
  t->blobs[0x800] = Image{'m', 'i', 'n', 'e'};
  SetRef(buf_, ValueRef{0x800, 0});
  auto text = [](void* block) {
    std::string s(static_cast<const char*>(block), MEM_Size(block));
    MEM_Free(block);
    return s;
  };
  EXPECT_EQ(text(DB_RecReadBlob(rec_, buf_, F(kPicture), 0)), "stored data");
  EXPECT_EQ(text(DB_RecReadBlob(rec_, buf_, F(kPicture), 1)), "mine");
  // A loaded reference answers the block it owns.
  DB_RecLoadBlob(rec_, buf_, F(kPicture));
  void* loaded = TYP_RefBlock(Ref(buf_).word0);
  EXPECT_EQ(DB_RecReadBlob(rec_, buf_, F(kPicture), 0), loaded);

  // No read right, and a class without BlobRead.
  chain_->define(kPlain, items_, MemTableOptions{.blobRead = false});
  chain_->define(kPlain + 1, items_, MemTableOptions{.permissions = 0});
  const struct {
    i32 table;
    ErrorCode expect;
  } cases[] = {{kPlain, DB_ERR_NO_BLOBS}, {kPlain + 1, DB_ERR_NO_READ}};
  for (const auto& c : cases) {
    Rec* other = Open(c.table);
    RecBuf* b = DB_RecBufAlloc(other);
    SetRef(b, ValueRef{0x800, 0});
    EXPECT_EQ(raisedBy([&] { DB_RecReadBlob(other, b, F(kPicture), 1); }), c.expect) << c.table;
    DB_RecBufFree(b);
    DB_RecClose(other);
  }
}

// ---- record images --------------------------------------------------------------------------

TEST_F(ImageTest, ARecordImageComesBackInTheSameAndInAnotherLayout) {
  Fill(buf_, "A1", "Pictured", 7, std::string(513, 'p'));
  Insert(buf_);
  void* image = DB_RecToImage(rec_, buf_);
  const u32 size = MEM_Size(image);
  // {field, size, 513 bytes padded to 516}, 0, then the stored part.
  ASSERT_EQ(size, 8 + 516 + 4 + static_cast<u32>(items_->storedSize));
  EXPECT_EQ(RT_LoadLE32(image), kPicture);
  EXPECT_EQ(RT_LoadLE32(static_cast<u8*>(image) + 4), 513u);

  RecBuf* back = DB_RecBufAlloc(rec_);
  DB_RecBufTrailerOf(back)->readStamp = 9;
  EXPECT_EQ(DB_RecFromImage(rec_, back, items_, image, size, 0), 1u);
  EXPECT_EQ(Name(back), "Pictured");
  const ValueRef r = Ref(back);
  ASSERT_TRUE(r.word0 & TYP_REF_OWNED);
  EXPECT_TRUE(r.word0 & TYP_REF_MODIFIED);
  EXPECT_EQ(std::string(static_cast<const char*>(TYP_RefBlock(r.word0)), 513),
            std::string(513, 'p'));
  EXPECT_EQ(DB_RecBufTrailerOf(back)->readStamp, 0u);

  // Into a table of another layout: the fields it has, by number.
  TD* small =
      DB_TDBuild(kSmall, nullptr,
                 {TDName("Small"), TDField(kQty, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Qty"),
                  TDField(kName, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Name"),
                  TDInt(DB_PROP_LENGTH, 10), TDFields(DB_PROP_KEYFIELDS, {kQty}), TDCompile()});
  chain_->define(kSmall, small);
  Rec* srec = Open(kSmall);
  RecBuf* sbuf = DB_RecBufAlloc(srec);
  // Without noRaise the fields the table lacks raise; with it they are
  // passed over, and so is the name that does not fit.
  EXPECT_EQ(raisedBy([&] { DB_RecFromImage(srec, sbuf, items_, image, size, 0); }),
            DB_ERR_NO_FIELD);
  EXPECT_EQ(DB_RecFromImage(srec, sbuf, items_, image, size, 1), 1u);
  i32 qty = 0;
  std::memcpy(&qty, DB_RecBufData(sbuf) + DB_TDField(small, kQty, 1)->offset, 4);
  EXPECT_EQ(qty, 7);

  // An image whose entry runs past its end is refused.
  EXPECT_EQ(raisedBy([&] { DB_RecFromImage(rec_, back, items_, image, 100, 0); }),
            DB_ERR_IMAGE_DAMAGED);
  EXPECT_EQ(raisedBy([&] { DB_RecFromImage(rec_, back, items_, image, size - 1, 0); }),
            DB_ERR_IMAGE_DAMAGED);
  MEM_Free(image);
}

// ---- keys -----------------------------------------------------------------------------------

TEST_F(ImageTest, KeyImagesAndMappingsComeBackAndDescendingIsTheComplement) {
  Fill(buf_, "K7", "Keyed", 3);
  for (u32 key : {0u, 1u}) {
    DB_RecSetKeyIndex(rec_, key);
    u8 up[DB_KEY_IMAGE_MIN], down[DB_KEY_IMAGE_MIN];
    rec_->descending = 0;
    const u32 n = DB_RecKeyImage(rec_, buf_, up, sizeof up);
    EXPECT_EQ(n, key == 0 ? 12u : 32u + 12u) << key;
    rec_->descending = 1;
    ASSERT_EQ(DB_RecKeyImage(rec_, buf_, down, sizeof down), n);
    for (u32 i = 0; i < n; ++i) ASSERT_EQ(down[i], static_cast<u8>(~up[i])) << key << " " << i;
    RecBuf* back = DB_RecBufAlloc(rec_);
    DB_RecFromKeyImage(rec_, back, down, n);
    EXPECT_EQ(Name(back), key == 0 ? "" : "Keyed");
    EXPECT_EQ(std::memcmp(DB_RecBufData(back), DB_RecBufData(buf_), 12), 0) << key;
    EXPECT_EQ(raisedBy([&] { DB_RecFromKeyImage(rec_, back, down, n - 1); }),
              DB_ERR_KEY_IMAGE_ROOM);
    DB_RecBufFree(back);
  }
  rec_->descending = 0;
  u8 small[DB_KEY_IMAGE_MIN - 1];
  EXPECT_EQ(raisedBy([&] { DB_RecKeyImage(rec_, buf_, small, sizeof small); }),
            DB_ERR_KEY_IMAGE_ROOM);

  // The primary key as a mapping list, applied to another buffer.
  u32 size = 0;
  u8* list = DB_RecKeyToMapping(rec_, buf_, &size);
  EXPECT_EQ(size % 4, 0u);
  RecBuf* target = DB_RecBufAlloc(rec_);
  EXPECT_EQ(DB_RecKeyFromMapping(rec_, target, list, size), 1u);
  EXPECT_EQ(std::memcmp(DB_RecBufData(target), DB_RecBufData(buf_), 12), 0);
  // Lists that do not map exactly the key, in order, change nothing.
  RecBuf* untouched = DB_RecBufAlloc(rec_);
  std::vector<u8> wrongField(list, list + size);
  RT_StoreLE32(wrongField.data() + 8, kName);
  std::vector<u8> leftover(list, list + size - 4);
  leftover.insert(leftover.end(), list, list + size);
  const struct {
    const char* what;
    const u8* list;
    u32 size;
  } cases[] = {{"empty", list + size - 4, 4},
               {"another field", wrongField.data(), size},
               {"an entry left over", leftover.data(), static_cast<u32>(leftover.size())},
               {"cut", list, size - 8}};
  for (const auto& c : cases) {
    EXPECT_EQ(DB_RecKeyFromMapping(rec_, untouched, c.list, c.size), 0u) << c.what;
    EXPECT_EQ(DB_RecBufData(untouched)[0], 0) << c.what;
  }
  MEM_Free(list);
}

// ---- export and import -------------------------------------------------------------------

TEST_F(ImageTest, ATableExportsInBatchesAndImportsIntoAnotherCompanyWhole) {
  for (int i = 0; i < 120; ++i) {
    const std::string blob =
        i % 3 ? "" : std::string(static_cast<size_t>(1 + 17 * i), 'a' + i % 26);
    Fill(buf_, "N" + std::to_string(1000 + i), "Item " + std::to_string(i), i, blob);
    Insert(buf_);
  }
  // A record whose reference names no data exports as one without BLOB.
  Fill(buf_, "N9999", "Dangling", 0);
  SetRef(buf_, ValueRef{0x7000, 0});
  Insert(buf_);
  MemTable* from = MemTableOf(rec_);

  const std::vector<Image> items = Export(kItems, "SAMPLE");
  ASSERT_EQ(items.size(), 121u);
  // 50, 50 and 21 records, then the empty answer that ends the table.
  EXPECT_EQ(batch_->calls(from).readBatch, 4u);
  // Items without BLOB data: the terminating 0 and the packed image as the
  // class gave it.
  const Image& last = items.back();
  ASSERT_GE(last.size(), 4u);
  EXPECT_EQ(RT_LoadLE32(last.data()), 0u);
  EXPECT_EQ(Image(last.begin() + 4, last.end()),
            MemTablePacked(from, from->records.rbegin()->second));

  TableImport* w = DB_TableImportOpen(kItems, "OTHER", nullptr, 0);
  for (const Image& item : items) DB_TableImportPut(w, item.data(), static_cast<u32>(item.size()));
  DB_TableImportClose(w);

  Rec* other = Open(kItems, "OTHER");
  MemTable* to = MemTableOf(other);
  ASSERT_NE(to, from);
  ASSERT_EQ(to->size(), from->size());
  EXPECT_EQ(batch_->calls(to).blobWrites, 40u);
  EXPECT_EQ(batch_->calls(to).insertPacked, 0u);
  const u32 refAt = static_cast<u32>(F(kPicture)->offset);
  for (auto a = from->records.begin(), b = to->records.begin(); a != from->records.end();
       ++a, ++b) {
    ASSERT_EQ(a->first, b->first);
    ValueRef ra, rb;
    std::memcpy(&ra, a->second.data() + refAt, 8);
    std::memcpy(&rb, b->second.data() + refAt, 8);
    Image da = from->blobs.count(ra.word0) ? from->blobs[ra.word0] : Image{};
    Image db = to->blobs.count(rb.word0) ? to->blobs[rb.word0] : Image{};
    EXPECT_EQ(da, db);
    EXPECT_EQ(rb.word0 == 0, da.empty());  // no handle taken over from the file
    // Everything else is the same record.
    Image ca = a->second, cb = b->second;
    std::memset(ca.data() + refAt, 0, 8);
    std::memset(cb.data() + refAt, 0, 8);
    EXPECT_EQ(ca, cb);
  }
  DB_RecClose(other);
}

TEST_F(ImageTest, TablesWithoutBlobsImportPackedExceptTheCompanyAndSecurityTables) {
  const struct {
    i32 table;
    bool packed;
  } cases[] = {{kPlain, true}, {kCompanies, false}, {kPermissions, false}};
  for (const auto& c : cases) {
    TD* td = BuildPlain(c.table);
    chain_->define(c.table, td);
    Rec* rec = Open(c.table, "SAMPLE");
    RecBuf* b = DB_RecBufAlloc(rec);
    DB_RecSetField(rec, b, DB_TDField(td, 1, 1), TYP_TEXT, "P1", 3, 0);
    DB_RecSetField(rec, b, DB_TDField(td, 2, 1), TYP_TEXT, "Plain", 6, 0);
    MemTableOf(rec)->insert(DB_RecBufData(b));
    const std::vector<Image> items = Export(c.table, "SAMPLE");
    ASSERT_EQ(items.size(), 1u);
    // No entry list at all: the item is the packed image.
    EXPECT_EQ(items[0], MemTablePacked(MemTableOf(rec), MemTableOf(rec)->records.begin()->second));

    gInserts = 0;
    TableImport* w = DB_TableImportOpen(c.table, "OTHER", nullptr, 0);
    DB_TableImportPut(w, items[0].data(), static_cast<u32>(items[0].size()));
    DB_TableImportClose(w);
    Rec* other = Open(c.table, "OTHER");
    MemTable* to = MemTableOf(other);
    EXPECT_EQ(to->size(), 1u) << c.table;
    EXPECT_EQ(batch_->calls(to).insertPacked, c.packed ? 1u : 0u) << c.table;
    EXPECT_EQ(gInserts, c.packed ? 0u : 1u) << c.table;
    EXPECT_EQ(to->records.begin()->second, MemTableOf(rec)->records.begin()->second);
    DB_RecClose(other);
    DB_RecBufFree(b);
    DB_RecClose(rec);
  }
}

TEST_F(ImageTest, ImportTranslatesTextsFromAnotherCollation) {
  Fill(buf_, "T1", "abc", 1);
  Insert(buf_);
  const std::vector<Image> items = Export(kItems, "SAMPLE");
  ASSERT_EQ(items.size(), 1u);
  // A set whose order is the current one with 'a' and 'b' exchanged: what
  // is the weight of 'a' here is 'b' there.
  u8 set[4 + CHT_ORDER_SIZE + 4] = {};
  RT_StoreLE16(set, CHT_ENTRY_ORDER);
  RT_StoreLE16(set + 2, CHT_ORDER_SIZE);
  u8* order = set + 4;
  std::memcpy(order, CHT_Tables.map[CHT_ORDER], 256);
  const u8 wa = CHT_Weight('a'), wb = CHT_Weight('b');
  std::swap(order[wa], order[wb]);
  std::memcpy(order + 256, CHT_Tables.map[CHT_GROUPS], 256);

  const struct {
    const char* company;
    const void* set;
    const char* expect;
  } cases[] = {{"SAME", nullptr, "abc"}, {"SWAPPED", set, "bac"}};
  for (const auto& c : cases) {
    TableImport* w = DB_TableImportOpen(kItems, c.company, c.set, sizeof set);
    DB_TableImportPut(w, items[0].data(), static_cast<u32>(items[0].size()));
    DB_TableImportClose(w);
    Rec* other = Open(kItems, c.company);
    RecBuf* b = DB_RecBufAlloc(other);
    ASSERT_EQ(DB_RecFind(other, b, "-"), '-');
    EXPECT_EQ(Name(b), c.expect) << c.company;
    DB_RecBufFree(b);
    DB_RecClose(other);
  }
}

TEST_F(ImageTest, DamagedItemsAreRefusedAndWriteNothing) {
  Fill(buf_, "D1", "Damaged", 5, "blob!");
  Insert(buf_);
  const Image good = Export(kItems, "SAMPLE").at(0);
  // {kPicture, 5, "blob!" padded to 8}, 0, then the packed image.
  ASSERT_EQ(RT_LoadLE32(good.data()), kPicture);
  const size_t packedAt = 4 + 4 + 8 + 4;
  const Image packed(good.begin() + packedAt, good.end());

  // A packed image of a record whose name has a length byte beyond its field.
  Image stored(static_cast<size_t>(items_->storedSize));
  ASSERT_EQ(DB_ZeroRunUnpack(packed, stored), stored.size());
  stored[F(kName)->offset + DB_FieldSize(F(kName)) - 1] = 200;
  Image badValue(DB_ZeroRunPackBound(static_cast<u32>(stored.size())));
  badValue.resize(DB_ZeroRunPack(stored, badValue));

  auto entry = [](u32 field, u32 size, const std::string& data) {
    Image e(8);
    RT_StoreLE32(e.data(), field);
    RT_StoreLE32(e.data() + 4, size);
    e.insert(e.end(), data.begin(), data.end());
    return e;
  };
  auto join = [](std::initializer_list<Image> parts) {
    Image out;
    for (const Image& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Image end{0, 0, 0, 0};
  const Image pad4 = entry(kPicture, 4, "data");
  Image badCount = packed;
  badCount[0] = 251;
  // Codes with bit 15 in their number reach the user as the application
  // error that carries the number.
  const std::string imageSize = std::to_string(DB_ERR_IMAGE_SIZE & 0x7FFF);
  const std::string textLength = std::to_string(DB_STORED_TEXT_LENGTH & 0x7FFF);
  const struct {
    const char* what;
    Image item;
    ErrorCode expect;
    std::string number;  // of an application error
  } cases[] = {
      {"empty", {}, DB_ERR_IMAGE_DAMAGED, ""},
      {"cut inside an entry header", Image(good.begin(), good.begin() + 6), DB_ERR_IMAGE_DAMAGED,
       ""},
      {"data past the end", join({entry(kPicture, 1000, "abcd"), end, packed}),
       DB_ERR_IMAGE_DAMAGED, ""},
      {"padding past the end", Image(good.begin(), good.begin() + 15), DB_ERR_IMAGE_DAMAGED, ""},
      {"no end of the entries", join({pad4}), DB_ERR_IMAGE_DAMAGED, ""},
      {"an entry for a field that is not a BLOB", join({entry(kQty, 4, "data"), end, packed}),
       DB_ERR_IMAGE_DAMAGED, ""},
      {"an entry for a field the table lacks", join({entry(77, 4, "data"), end, packed}),
       DB_ERR_IMAGE_DAMAGED, ""},
      {"the same field twice", join({pad4, pad4, end, packed}), DB_ERR_IMAGE_DAMAGED, ""},
      {"no packed image", join({pad4, end}), DB_ERR_APPLICATION, imageSize},
      {"a packed image cut short", Image(good.begin(), good.end() - 8), DB_ERR_APPLICATION,
       imageSize},
      {"a packed image too long", join({pad4, end, packed, Image{5, 1, 2, 3, 4, 5, 0}}),
       DB_ERR_APPLICATION, imageSize},
      {"a bad count in the packed image", join({pad4, end, badCount}), DB_ERR_APPLICATION,
       imageSize},
      {"a stored value out of its field", join({pad4, end, badValue}), DB_ERR_APPLICATION,
       textLength},
  };
  TableImport* w = DB_TableImportOpen(kItems, "OTHER", nullptr, 0);
  Rec* other = Open(kItems, "OTHER");
  MemTable* to = MemTableOf(other);
  for (const auto& c : cases) {
    const Raised r =
        raise([&] { DB_TableImportPut(w, c.item.data(), static_cast<u32>(c.item.size())); });
    EXPECT_EQ(r.code, c.expect) << c.what;
    EXPECT_NE(r.text.find(c.number), std::string::npos) << c.what << ": " << r.text;
    EXPECT_EQ(to->size(), 0u) << c.what;
    EXPECT_EQ(batch_->calls(to).blobWrites, 0u) << c.what;
  }
  DB_TableImportPut(w, good.data(), static_cast<u32>(good.size()));
  EXPECT_EQ(to->size(), 1u);
  DB_TableImportClose(w);
  DB_RecClose(other);
}

TEST_F(ImageTest, ReferencesInAnImportedRecordAreNeverTakenOver) {
  // Packed records that carry reference words without entries: a handle of
  // stored data here, and a word claiming an owned block of this process.
  const u32 words[] = {0x104, TYP_REF_OWNED | 0x40};
  for (u32 word : words) {
    Fill(buf_, "R1", "Forged", 1);
    SetRef(buf_, ValueRef{word, 0});
    Image record(DB_RecBufData(buf_), DB_RecBufData(buf_) + items_->storedSize);
    DB_TDConvertRecord(items_, record.data(), 1, 0);
    Image item{0, 0, 0, 0};
    Image packed(DB_ZeroRunPackBound(static_cast<u32>(record.size())));
    packed.resize(DB_ZeroRunPack(record, packed));
    item.insert(item.end(), packed.begin(), packed.end());
    TableImport* w = DB_TableImportOpen(kItems, "OTHER", nullptr, 0);
    DB_TableImportPut(w, item.data(), static_cast<u32>(item.size()));
    DB_TableImportClose(w);
    Rec* other = Open(kItems, "OTHER");
    MemTable* to = MemTableOf(other);
    ASSERT_EQ(to->size(), 1u);
    ValueRef r;
    std::memcpy(&r, to->records.begin()->second.data() + F(kPicture)->offset, 8);
    EXPECT_EQ(r.word0, 0u) << word;
    to->records.clear();
    for (auto& ix : to->index) ix.clear();
    DB_RecClose(other);
  }
}

// ---- rows from texts --------------------------------------------------------------------------

TEST_F(ImageTest, FillTableInsertsRowsOfTextsWithTheirInitialValues) {
  TD* perm = DB_TDBuild(
      kPermissions, nullptr,
      {TDName("Permission"), TDField(1, TYP_CODE), TDText(DB_PROP_FIELDNAME, "Role"),
       TDInt(DB_PROP_LENGTH, 20), TDField(2, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Role Name"),
       TDInt(DB_PROP_LENGTH, 30), TDField(3, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Object Type"),
       TDField(4, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Object ID"), TDField(6, TYP_INTEGER),
       TDText(DB_PROP_FIELDNAME, "Read"), TDText(DB_PROP_INITVALUE, "1"),
       TDFields(DB_PROP_KEYFIELDS, {1, 3, 4}), TDCompile()});
  chain_->define(kPermissions, perm);
  const char* const rows[] = {"SUPER", "0",  "0", nullptr, "SUPER", "1",      "0", nullptr,
                              "SUPER", "2",  "0", nullptr, "SUPER", "3",      "0", nullptr,
                              "SUPER", "4",  "0", nullptr, "SUPER", "5",      "0", nullptr,
                              "SUPER", "10", "0", nullptr, nullptr, "IGNORED"};
  DB_FillTable(kPermissions, 0, rows);
  Rec* rec = Open(kPermissions);
  MemTable* t = MemTableOf(rec);
  ASSERT_EQ(t->size(), 7u);
  std::vector<i32> types;
  for (const auto& [pk, record] : t->records) {
    const u8* r = record.data();
    i32 type = 0, read = 0;
    std::memcpy(&type, r + DB_TDField(perm, 3, 1)->offset, 4);
    std::memcpy(&read, r + DB_TDField(perm, 6, 1)->offset, 4);
    types.push_back(type);
    EXPECT_EQ(read, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(r + DB_TDField(perm, 1, 1)->offset + 1), "SUPER");
  }
  EXPECT_EQ(types, (std::vector<i32>{0, 1, 2, 3, 4, 5, 10}));

  // A text that cannot be read, one field too many, and no record write at
  // all: each raises and the row is not written.
  const char* const bad[] = {"SUPER", "x", "0", nullptr};
  const char* const many[] = {"SUPER", "0", "0", "1", "2", "3", nullptr};
  EXPECT_NE(raisedBy([&] { DB_FillTable(kPermissions, 0, bad); }), 0u);
  EXPECT_EQ(raisedBy([&] { DB_FillTable(kPermissions, 0, many); }), DB_ERR_NO_FIELD);
  DB_SetRecordInserter(nullptr);
  const char* const one[] = {"OTHER", "0", "0", nullptr};
  EXPECT_EQ(raisedBy([&] { DB_FillTable(kPermissions, 0, one); }), DB_ERR_NOT_SUPPORTED);
  EXPECT_EQ(t->size(), 7u);
  DB_RecClose(rec);
}

TEST_F(ImageTest, TheSizeEstimateFollowsTheStatistics) {
  for (int i = 0; i < 120; ++i) {
    Fill(buf_, "S" + std::to_string(i), "", i);
    Insert(buf_);
  }
  // Without statistics of the class: key 0 is 12 bytes a record, 2 KB for
  // 120 records, no SumIndex fields: (2 x 10001 / 10000) x 1024 - 120 x 8.
  EXPECT_EQ(DB_RecSizeEstimate(rec_), 1088);
}

}  // namespace

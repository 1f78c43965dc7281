// nc_tabledef_test.cpp: the table-definition and key requests against a
// recording exchange: their golden bytes, the packets of a key change, the
// conversion that starts its own packet, a failed conversion's record and
// field, replies of bad lengths and arguments the definition cannot have.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db/db_err.h"
#include "db/recbuf.h"
#include "db/td_commit.h"
#include "db/td_template.h"
#include "db/tests/db_fixture.h"
#include "db/zerorun.h"
#include "nc/nc_request.h"
#include "nc/nc_tabledef.h"
#include "rt/byteorder.h"
#include "rt/varray.h"
#include "support/nc_fakes.h"
#include "support/nc_scripted.h"

namespace {

using namespace rt;
using namespace nctest;

constexpr i32 kParts = 50300;
constexpr u32 kStorage = 7;
constexpr u32 kStamp = 0x55AA0102;
constexpr i32 kContext = 9;
constexpr u32 kNo = 1, kLine = 2, kText = 3;
constexpr ErrorCode kFieldCode = 0x113000E;  // a server code whose text shows %1, %2 and %6
constexpr i32 kOwnLength = INT32_MIN;        // a record word with the image's own length

// A record reference as "rec<No.>/<Line>", so that a test sees the record
// that was unpacked and converted; every other argument as the record
// runtime's tests show it.
void showRecord(char* out, u32 size, TypeCode type, const ErrArg* a) {
  if (type != DB_TYPE_RECREF) return dbtest::showArgument(out, size, type, a);
  const auto* ref = static_cast<const DbRecRef*>(a->ptr);
  const u8* rec = static_cast<const u8*>(ref->record);
  const char* no = reinterpret_cast<const char*>(rec + DB_TDField(ref->td, kNo, 0)->offset + 1);
  const i32 line = RT_LoadLEI32(rec + DB_TDField(ref->td, kLine, 0)->offset);
  std::snprintf(out, size, "rec%s/%d", no, line);
}

class NcTableDefTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    rttest::ChangeServices([](RtServices& s) { s.formatValue = showRecord; });
    ASSERT_EQ(ex.Install(buf), 0u);
    td = Parts(20);
    oldTd = Parts(10);
    std::memset(&data, 0, sizeof data);
    data.type = DB_OBJTYPE_TABLEDATA;
    data.id = kParts;
    std::strcpy(data.company, "SAMPLE");
    std::strcpy(data.name, "Parts");
    data.storageNumber = static_cast<i32>(kStorage);
  }
  void TearDown() override {
    ex.Remove(buf);
    DbTest::TearDown();
  }

  // "Parts": No. (Code 10), Line, Text (of `textLength`); keys (No., Line)
  // and (Text).
  static TD* Parts(i32 textLength) {
    return DB_TDBuild(
        kParts, nullptr,
        {TDName("Parts"), TDInt(DB_PROP_TABLECONTEXT, kContext), TDField(kNo, TYP_CODE),
         TDText(DB_PROP_FIELDNAME, "No."), TDInt(DB_PROP_LENGTH, 10), TDField(kLine, TYP_INTEGER),
         TDText(DB_PROP_FIELDNAME, "Line"), TDField(kText, TYP_TEXT),
         TDText(DB_PROP_FIELDNAME, "Text"), TDInt(DB_PROP_LENGTH, textLength),
         TDFields(DB_PROP_KEYFIELDS, {kNo, kLine}), TDFields(DB_PROP_KEYFIELDS, {kText}),
         TDCompile()});
  }
  NcTableDefTarget Target() const { return {td, &data, kStamp}; }

  static Bytes Select() { return Bytes{NC_OP_SELECT_TABLE, 0, 0, 0} + Words({kStorage, kStamp}); }
  Bytes Layout() const {
    const auto* va = static_cast<const VArray*>(td->keySegments.block);
    const u8* p = reinterpret_cast<const u8*>(va);
    return Bytes(p, p + VA_TotalSize(va));
  }
  static Bytes KeyMap(std::initializer_list<u32> entries) {
    Bytes map(NC_KEY_MAP_SIZE, 0);
    map[0] = 0x77;  // the request writes its opcode over it
    u32 j = 0;
    for (u32 e : entries) RT_StoreLE32(map.data() + 4 + 4 * j++, e);
    return map;
  }
  static void Renumber(const NcTableDefTarget& t, const Bytes& map) {
    NC_RenumberKeys(t, std::span<const u8, NC_KEY_MAP_SIZE>(map.data(), NC_KEY_MAP_SIZE));
  }
  // Sends what is queued; the body of that packet.
  Bytes Flush() {
    NC_SendRequest(0);
    return ex.sent.back();
  }
  // The opcodes of a packet of requests that each begin with a select prefix.
  std::vector<u8> Ops(const Bytes& packet) const {
    std::vector<u8> ops;
    for (size_t at = 0; at < packet.size();) {
      EXPECT_EQ(packet[at], NC_OP_SELECT_TABLE);
      at += 12;
      const u8 op = packet[at];
      ops.push_back(op);
      at += op == NC_OP_STORE_TABLEDEF  ? 4 + Layout().size()
            : op == NC_OP_RENUMBER_KEYS ? NC_KEY_MAP_SIZE
                                        : 4;
    }
    return ops;
  }
  // The old record "A1"/2/"Bolt" in key form, zero-run packed.
  Bytes PackedOld(bool keyOnly = false) const {
    Bytes rec(static_cast<size_t>(oldTd->storedSize), 0);
    u8* r = rec.data();
    r[DB_TDField(oldTd, kNo, 0)->offset] = TYP_CODE_PREFIX_TEXT;
    std::strcpy(reinterpret_cast<char*>(r + DB_TDField(oldTd, kNo, 0)->offset + 1), "A1");
    RT_StoreLE32(r + DB_TDField(oldTd, kLine, 0)->offset, 2);
    std::strcpy(reinterpret_cast<char*>(r + DB_TDField(oldTd, kText, 0)->offset), "Bolt");
    DB_TDConvertRecord(oldTd, r, 1, 0);
    if (keyOnly) rec.resize(static_cast<size_t>(oldTd->pkLength));
    Bytes packed(DB_ZeroRunPackBound(static_cast<u32>(rec.size())));
    packed.resize(DB_ZeroRunPack(rec, packed));
    return packed;
  }
  // A failed conversion's reply: w0 with the position, the code, the record
  // word and the image padded with 0xFF.
  static Bytes Failed(u32 position, const Bytes& image, i32 length = kOwnLength) {
    Bytes padded = image;
    padded.resize((image.size() + 3) & ~size_t{3}, DB_ZERORUN_PAD);
    const u32 l = length == kOwnLength ? static_cast<u32>(image.size()) : static_cast<u32>(length);
    return Words({position << 16, kFieldCode, l << 16}) + padded;
  }
  // The copy map of the conversion tests: the old bytes up to Text, 8 fill
  // bytes, then Text shortened; its check map: none.
  Bytes CopyMap() const {
    const u16 text = static_cast<u16>(DB_TDField(oldTd, kText, 0)->offset);
    Bytes m(4 + 4 * 3, 0);
    RT_StoreLE16(m.data(), static_cast<u16>(text + 8 + 8));
    const u16 segs[3][2] = {{text, 0}, {8, NC_CONVERT_FILL}, {8, u16(NC_CONVERT_SHORTENED + text)}};
    for (u32 i = 0; i < 3; i++) {
      RT_StoreLE16(m.data() + 2 + 4 * i, segs[i][0]);
      RT_StoreLE16(m.data() + 4 + 4 * i, segs[i][1]);
    }
    return m;
  }
  void Convert(const Bytes& copy = {}, const Bytes& check = {0, 0, 0, 0}) {
    const Bytes a(8, 0x41), b(4, 0x42);
    NC_ConvertTableData(Target(), oldTd, a, b, copy.empty() ? CopyMap() : copy, check);
  }

  NcRequestBuffer buf;
  ScriptedExchange ex;
  TD* td = nullptr;
  TD* oldTd = nullptr;
  ObjRec data;
};

TEST_F(NcTableDefTest, GoldenBytesOfTheQueuedRequests) {
  const NcTableDefTarget t = Target();
  struct Case {
    const char* what;
    std::function<void()> call;
    Bytes request;  // after the select prefix
  };
  const Case cases[] = {
      {"store definition", [&] { NC_StoreTableDef(t); }, Bytes{0x1C, 0, 0, 0} + Layout()},
      {"drop key 2", [&] { NC_DropKey(t, 2); }, Bytes{0x08, 2, 0, 0}},
      {"build key 39", [&] { NC_BuildKey(t, 39); }, Bytes{0x07, 39, 0, 0}},
      {"resize keys", [&] { NC_ResizeKeys(t); }, Bytes{0x21, 0, 0, 0}},
      {"maintain key 0", [&] { NC_RemoteKeyMaintenance(t, 0); }, Bytes{0x1E, 0, 0, 0}},
      {"maintain key 1", [&] { NC_RemoteKeyMaintenance(t, 1); }, Bytes{0x1E, 1, 0, 0}},
      {"renumber keys",
       [&] {
         Renumber(t, KeyMap({0, 2, 1}));
       },
       Bytes{0x09, 0, 0, 0} + Words({0, 2, 1}) + Bytes(4 * 37, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ex.sent.clear();
    ASSERT_EQ(rttest::raisedBy(c.call), 0u);
    EXPECT_TRUE(ex.sent.empty()) << "queued requests wait for the next packet";
    EXPECT_EQ(Flush(), Select() + c.request);
    EXPECT_EQ(RT_LoadLEI32(buf.buffer + NC_HDR_TABLE_CTX), kContext);
  }
}

// The packets of definition changes, in the order the commit sends them.
TEST_F(NcTableDefTest, AKeyChangeTravelsAsOnePacketInItsOrder) {
  const NcTableDefTarget t = Target();
  struct Case {
    const char* what;
    std::function<void()> requests;
    std::vector<u8> ops;
  };
  const Case cases[] = {
      {"a key added",
       [&] {
         NC_StoreTableDef(t);
         NC_ResizeKeys(t);
         NC_BuildKey(t, 2);
       },
       {NC_OP_STORE_TABLEDEF, NC_OP_RESIZE_KEYS, NC_OP_BUILD_KEY}},
      {"the last key removed",
       [&] {
         NC_StoreTableDef(t);
         NC_DropKey(t, 1);
         NC_ResizeKeys(t);
       },
       {NC_OP_STORE_TABLEDEF, NC_OP_DROP_KEY, NC_OP_RESIZE_KEYS}},
      {"keys reordered only",
       [&] {
         NC_StoreTableDef(t);
         Renumber(t, KeyMap({0, 2, 1}));
       },
       {NC_OP_STORE_TABLEDEF, NC_OP_RENUMBER_KEYS}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ex.sent.clear();
    ASSERT_EQ(rttest::raisedBy(c.requests), 0u);
    EXPECT_TRUE(ex.sent.empty());
    EXPECT_EQ(Ops(Flush()), c.ops);
  }
}

TEST_F(NcTableDefTest, TheConversionSendsWhatIsQueuedFirstAndReadsNoImageOnSuccess) {
  ASSERT_EQ(rttest::raisedBy([&] { NC_StoreTableDef(Target()); }), 0u);
  ex.Reply({});
  ex.Reply(Words({0, 0}));
  ASSERT_EQ(rttest::raisedBy([&] { Convert(); }), 0u);
  ASSERT_EQ(ex.sent.size(), 2u);
  EXPECT_EQ(Ops(ex.sent[0]), std::vector<u8>{NC_OP_STORE_TABLEDEF});
  Bytes want = Select() + Bytes{NC_OP_CONVERT_DATA, 0, 0, 0};
  RT_StoreLE16(want.data() + 14, static_cast<u16>(oldTd->storedSize));
  want = want +
         Words({static_cast<u32>(oldTd->pkLength) | static_cast<u32>(oldTd->pkSumLength) << 16}) +
         Words({8}) + Bytes(8, 0x41) + Words({4}) + Bytes(4, 0x42) +
         Words({static_cast<u32>(CopyMap().size())}) + CopyMap() + Words({4}) + Bytes(4, 0);
  EXPECT_EQ(ex.sent[1], want);
  EXPECT_EQ(NC_ReplyLeft(), 0u);

  // A success reply with more than its two words is not its reply.
  ex.Reply(Words({0, 0, 0}));
  EXPECT_EQ(rttest::raisedBy([&] { Convert(); }), NC_ERR_BAD_REPLY);
  EXPECT_EQ(NC_ReplyLeft(), 0u);
}

TEST_F(NcTableDefTest, AFailedConversionNamesTheTableTheRecordAndTheOldField) {
  const u32 text = static_cast<u32>(DB_TDField(oldTd, kText, 0)->offset);
  struct Case {
    const char* what;
    u32 position;       // in the converted record
    const char* field;  // the old field shown, "" for none
  };
  const Case cases[] = {
      {"a byte copied from No.", 1, "field1"},
      {"a fill byte", text + 2, ""},
      {"a byte of the shortened Text", text + 8 + 1, "field3"},
      {"beyond the copy map", text + 16 + 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ex.Reply(Failed(c.position, PackedOld()));
    const Raised r = RaisedBy([&] { Convert(); });
    EXPECT_EQ(r.code, kFieldCode);
    EXPECT_EQ(r.text, std::string("The key field ") + c.field +
                          " is not a field of table objrec0:50300:Parts (key recA1/2).");
    EXPECT_EQ(NC_ReplyLeft(), 0u);
  }
}

TEST_F(NcTableDefTest, AFailedConversionsBadRecordIsRefused) {
  Bytes fiveZeros(8, 0);
  fiveZeros.resize(DB_ZeroRunPack(Bytes(5, 0), fiveZeros));
  struct Case {
    const char* what;
    Bytes reply;
    ErrorCode raised;
  };
  const Case cases[] = {
      {"the key part only is a record", Failed(1, PackedOld(true)), kFieldCode},
      {"a length beyond the reply", Failed(1, PackedOld(), 4000), NC_ERR_BAD_IMAGE},
      {"no record", Failed(1, {}), NC_ERR_BAD_IMAGE},
      {"a negative length", Failed(1, PackedOld(), -4), NC_ERR_BAD_IMAGE},
      {"neither record nor key length", Failed(1, fiveZeros), NC_ERR_BAD_IMAGE},
      {"a word after the record", Failed(1, PackedOld()) + Words({0}), NC_ERR_BAD_REPLY},
      {"no record word", Words({0, kFieldCode}), NC_ERR_BAD_REPLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ex.Reply(c.reply);
    EXPECT_EQ(rttest::raisedBy([&] { Convert(); }), c.raised);
    EXPECT_EQ(NC_ReplyLeft(), 0u);
  }
}

TEST_F(NcTableDefTest, ArgumentsTheDefinitionCannotHaveAreRefusedUnqueued) {
  const NcTableDefTarget t = Target();
  struct Case {
    const char* what;
    std::function<void()> call;
    ErrorCode raised;
  };
  const Case cases[] = {
      {"drop key 0", [&] { NC_DropKey(t, 0); }, NC_ERR_KEY_REQUEST},
      {"build key 40", [&] { NC_BuildKey(t, DB_MAX_KEYS); }, NC_ERR_KEY_REQUEST},
      {"maintain key 40", [&] { NC_RemoteKeyMaintenance(t, DB_MAX_KEYS); }, NC_ERR_KEY_REQUEST},
      {"a map that moves key 0",
       [&] {
         Renumber(t, KeyMap({1, 0}));
       },
       NC_ERR_KEY_REQUEST},
      {"a map naming key 40",
       [&] {
         Renumber(t, KeyMap({0, 40}));
       },
       NC_ERR_KEY_REQUEST},
      {"a map naming a key twice",
       [&] {
         Renumber(t, KeyMap({0, 2, 2}));
       },
       NC_ERR_KEY_REQUEST},
      {"a copy map of 2 bytes", [&] { Convert(Bytes(2, 0)); }, NC_ERR_CONVERSION_MAP},
      {"a check map of 6 bytes", [&] { Convert({}, Bytes(6, 0)); }, NC_ERR_CONVERSION_MAP},
      {"a check map without its end",
       [&] {
         Convert({}, Bytes{0, 0, 1, 0});
       },
       NC_ERR_CONVERSION_MAP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rttest::raisedBy(c.call), c.raised);
    EXPECT_EQ(buf.write, buf.buffer + NC_HDR_BODY) << "nothing may be left in the buffer";
  }
  EXPECT_TRUE(ex.sent.empty());
}

// The definition commit's requests: each company's data addressed with the
// new definition's stamp, and the plan of DB_TDPlanChange sent as it is.
TEST_F(NcTableDefTest, TheCommitsRequestsSendThePlanWithTheNewStamp) {
  constexpr u32 kNewStamp = 0x0BADF00D;
  td->obj.definition = ValueRef{kNewStamp, 0};
  auto* change = static_cast<DbTDChange*>(MEM_Alloc(sizeof(DbTDChange)));
  DB_TDPlanChange(oldTd, td, change);
  ASSERT_TRUE(change->convert);
  NC_InstallDefinitionRequests();
  const DbDefinitionTarget target{nullptr, &data, td, oldTd};
  const DbDefinitionRequests& r = DB_DefinitionRequests;
  ex.Reply({});
  ex.Reply(Words({0, 0}));
  const ErrorCode raised = rttest::raisedBy([&] {
    r.storeTableDef(target);
    r.convertTableData(target, *change);
    r.renumberKeys(target, change->keyMap);
  });
  DB_DefinitionRequests = DB_DefinitionRequestDefaults();
  ASSERT_EQ(raised, 0u);
  const Bytes select = Bytes{NC_OP_SELECT_TABLE, 0, 0, 0} + Words({kStorage, kNewStamp});
  ASSERT_EQ(ex.sent.size(), 2u);
  EXPECT_EQ(Bytes(ex.sent[0].begin(), ex.sent[0].begin() + 12), select);
  EXPECT_EQ(Bytes(ex.sent[1].begin(), ex.sent[1].begin() + 12), select);

  // The convert request after its two words: fill, empty, copy and check
  // maps, each a length and its bytes (padded to whole words).
  const Bytes& p = ex.sent[1];
  size_t at = 20;
  auto block = [&] {
    const u32 n = at + 4 <= p.size() ? RT_LoadLE32(p.data() + at) : 0;
    if (at + 4 + n > p.size()) return Bytes{0xBA, 0xD0};
    const Bytes b(p.begin() + static_cast<long>(at) + 4, p.begin() + static_cast<long>(at + 4 + n));
    at += 4 + ((n + 3) & ~3u);
    return b;
  };
  const u8* copy = reinterpret_cast<const u8*>(change->copyMap.list);
  const u8* check = reinterpret_cast<const u8*>(change->checkMap.list);
  EXPECT_EQ(block(), Bytes(change->fill, change->fill + change->fillLength));
  EXPECT_EQ(block(), Bytes(change->empty, change->empty + change->emptyLength));
  EXPECT_EQ(block(), Bytes(copy, copy + DB_SegmentMapBytes(&change->copyMap)));
  EXPECT_EQ(block(), Bytes(check, check + DB_SegmentMapBytes(&change->checkMap)));
  EXPECT_EQ(at, p.size());

  // The renumber request waits in the buffer: the key map as the plan made it.
  const Bytes queued = Flush();
  EXPECT_EQ(queued, select + Bytes(change->keyMap, change->keyMap + NC_KEY_MAP_SIZE));
  MEM_Free(change);
}

}  // namespace

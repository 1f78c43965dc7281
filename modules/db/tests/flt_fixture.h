// flt_fixture.h: a small compiled table description built by hand and a
// table handle on it, for the filter compiler, writer and store tests.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "db/flt.h"
#include "db/flt_store.h"
#include "db_fixture.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "rt/varray.h"

namespace flttest {

using namespace rt;

// Field numbers of the test table.
constexpr u32 kInt = 1;         // Integer
constexpr u32 kCode = 2;        // Code 10
constexpr u32 kText = 3;        // Text 30
constexpr u32 kDec = 4;         // Decimal
constexpr u32 kOpt = 5;         // Option "Open,Closed"
constexpr u32 kDate = 6;        // Date
constexpr u32 kFlowFilter = 7;  // Integer FlowFilter
constexpr u32 kFlowField = 8;   // Decimal FlowField
constexpr u32 kDisabled = 9;    // Integer, disabled

// One row of a table layout. There is no size: it follows from the next row's offset, as kCode at
// 4 before kText at 16 has 12 bytes.
struct FieldSpec {
  u32 number;
  TypeCode type;
  u32 flags;
  i16 offset;
};
constexpr u32 kOn = DB_FIELD_ENABLED;
// Rows stand in ascending offset order, and the sentinel's 88 gives the disabled field its 4
// bytes. Inserting or resizing a field shifts the offsets of the rows after it.
constexpr FieldSpec kFields[] = {
    {kInt, TYP_INTEGER, kOn | DB_FIELD_ENABLED_NORMAL, 0},
    {kCode, TYP_CODE, kOn | DB_FIELD_ENABLED_NORMAL, 4},
    {kText, TYP_TEXT, kOn | DB_FIELD_ENABLED_NORMAL, 16},
    {kDec, TYP_DECIMAL, kOn | DB_FIELD_ENABLED_NORMAL, 48},
    {kOpt, TYP_OPTION, kOn | DB_FIELD_ENABLED_NORMAL | DB_FIELD_HAS_OPTIONS, 60},
    {kDate, TYP_DATE, kOn | DB_FIELD_ENABLED_NORMAL, 64},
    {kFlowFilter, TYP_INTEGER, kOn | DB_FIELD_FLOWFILTER, 68},
    {kFlowField, TYP_DECIMAL, kOn | DB_FIELD_FLOWFIELD, 72},
    {kDisabled, TYP_INTEGER, 0, 84},
    {0, 0, 0, 88},  // the sentinel
};

// Two upper-case digits per byte, high half first: 0x3F gives "3F".
inline std::string Hex(const u8* p, std::size_t n) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Builds the description and the handle directly in memory, without the table compiler or a
// server. A derived fixture changes the layout by overriding Fields and RecordSize, which SetUp
// calls once the derived object is complete, so the overrides take effect.
class FltTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    td_ = static_cast<TD*>(MEM_AllocZero(sizeof(TD)));
    td_->obj.type = DB_OBJTYPE_TABLE;
    td_->obj.id = 50000;
    VArray* va = static_cast<VArray*>(MEM_AllocZero(4096));
    VA_Init(va, 4096, sizeof(FieldDesc));
    const std::span<const FieldSpec> fields = Fields();
    // Inserts the sentinel too, so the last real field also has a next offset to take its size
    // from.
    for (u32 i = 0; i < fields.size(); ++i) {
      const FieldSpec& s = fields[i];
      u8 props[64] = {};
      if (s.flags & DB_FIELD_HAS_OPTIONS) {
        // The option captions form a tag list of their own, keyed 1 and 2, stored as the value of
        // one property. The lengths 5 and 7 count the terminating zeros.
        u8 captions[32] = {};
        TAG_Set(captions, sizeof captions, 1, "Open", 5);
        TAG_Set(captions, sizeof captions, 2, "Closed", 7);
        TAG_Set(props, sizeof props, DB_PROP_OPTIONSTRING, captions, TAG_Size(captions));
      }
      FieldDesc f{0, s.number, s.flags, s.type, s.offset};
      VA_Insert(va, i, &f, props, TAG_Size(props));
    }
    td_->fieldView = va;
    td_->recordSize = RecordSize();
    rec_ = static_cast<Rec*>(MEM_AllocZero(sizeof(Rec)));
    rec_->td = td_;
    // A lambda without captures, so it converts to a plain function pointer; the counter reaches
    // it through callbackArg.
    rec_->callback = [](Rec*, u32 kind, uptr arg) {
      if (kind == DB_CHANGE_FILTERS) ++*reinterpret_cast<int*>(arg);
    };
    rec_->callbackArg = reinterpret_cast<uptr>(&callbacks_);
  }
  // The table's fields (the sentinel last) and its record size; a test may
  // bring its own.
  virtual std::span<const FieldSpec> Fields() const { return kFields; }
  virtual u32 RecordSize() const { return 84 + 16; }
  void TearDown() override {
    // Filters hang on the handle, so they go before it is freed; likewise the field array goes
    // before the description that points to it.
    DB_FltResetAll(rec_);
    MEM_Free(rec_);
    MEM_Free(td_->fieldView);
    MEM_Free(td_);
    DbTest::TearDown();
  }
  const FieldDesc* field(u32 number) const {
    for (u32 i = 0; i < DB_TDFieldSlots(td_); ++i)
      if (DB_TDFieldAt(td_, i)->number == number) return DB_TDFieldAt(td_, i);
    return nullptr;
  }
  // Compiles into buf_ and returns the compiled bytes as hex ("" for an error).
  std::string Compile(u32 fieldNo, const char* text, u32 patternMode = 0,
                      std::vector<const void*> args = {}, TypeCode argType = 0) {
    // A recognisable fill, so bytes left by an earlier compilation cannot pass for new output.
    std::fill(std::begin(buf_), std::end(buf_), 0xEE);
    u32 pos = 0;
    const int rc = rttest::region(EXC_REPORT_KEEP, [&] {
      DB_FltCompile(buf_, text, &pos, std::span<const void* const>(args.data(), args.size()),
                    argType, td_, field(fieldNo), &ERR_CatchNone, patternMode);
    });
    if (rc) {
      rttest::lastError();
      return "";
    }
    // The length comes from the compiled filter itself, which keeps the 0xEE fill behind it out of
    // the text.
    return Hex(buf_, DB_FltSize(buf_));
  }

  TD* td_ = nullptr;
  Rec* rec_ = nullptr;
  int callbacks_ = 0;
  u8 buf_[DB_FLT_BUFFER];
};

}  // namespace flttest

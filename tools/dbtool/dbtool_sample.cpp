// dbtool_sample.cpp: the sample data set of a small business and the
// generated records of the fill.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/rec_key.h"
#include "db/rec_write.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/td.h"
#include "db/td_commit.h"
#include "db/td_template.h"
#include "db/txn.h"
#include "dbtool/dbtool.h"
#include "rt/err.h"
#include "rt/mem.h"
#include "types/dec.h"
#include "types/dt.h"
#include "types/typ_ref.h"

namespace dbtool {

using namespace rt;

namespace {

// kItems also sizes the price list in Sample, and kMaxLines is the upper bound of the lines drawn
// for one order, the lower being 1.
constexpr u32 kCustomers = 200, kItems = 100, kHeaders = 600, kMaxLines = 7;

// textProp says which property `text` is stored under. A field without text has nullptr and 0
// there, and a length of 0 means that no length property is written.
struct Def {
  u32 number;
  TypeCode type;
  const char* name;
  i32 length;        // Text and Code
  const char* text;  // a FlowField's CalcFormula, a relation or the option captions
  TypeCode textProp;
  bool flowFilter = false;  // a FlowFilter: no stored value, a filter for the FlowFields
};

// Turns the lists into one flat run of items: the table name, each field followed by its
// properties, then each key followed by its sum fields. The property items carry no field number,
// so their place after TDField is what ties them to their field.
void Define(i32 table, const char* name, std::initializer_list<Def> fields,
            std::initializer_list<std::pair<std::vector<u32>, std::vector<u32>>> keys) {
  std::vector<TDItem> items = {TDName(name)};
  for (const Def& f : fields) {
    items.push_back(TDField(f.number, f.type));
    items.push_back(TDText(DB_PROP_FIELDNAME, f.name));
    if (f.length) items.push_back(TDInt(DB_PROP_LENGTH, f.length));
    // A formula alone makes a field a FlowField, so the tables below need no separate mark for it.
    if (f.textProp == DB_PROP_CALCFORMULA)
      items.push_back(TDInt(DB_PROP_FIELDCLASS, static_cast<i32>(DB_CLASS_FLOWFIELD)));
    if (f.flowFilter)
      items.push_back(TDInt(DB_PROP_FIELDCLASS, static_cast<i32>(DB_CLASS_FLOWFILTER)));
    if (f.text) items.push_back(TDText(f.textProp, f.text));
  }
  // Starts from an empty item and appends the numbers one by one, because the lists have a length
  // known only at run time.
  auto list = [](TypeCode prop, const std::vector<u32>& fields) {
    TDItem item = TDFields(prop, {});
    for (u32 f : fields) item.fields[item.count++] = f;
    return item;
  };
  for (const auto& [key, sums] : keys) {
    items.push_back(list(DB_PROP_KEYFIELDS, key));
    if (!sums.empty()) items.push_back(list(DB_PROP_SUMINDEXFIELDS, sums));
  }
  // The built template belongs to this function: it is needed until the commit has returned and is
  // then freed.
  TD* tpl = DB_TDBuild(table, nullptr, items);
  DB_TDCommit(tpl, DB_COMMIT_NO_RIGHTS, nullptr);
  MEM_Free(tpl);
}

constexpr TypeCode kFormula = DB_PROP_CALCFORMULA;
constexpr TypeCode kRelation = DB_PROP_TABLERELATION;

// The formulas and relations name tables and fields by number inside strings. Renumbering a field
// therefore means changing these texts as well, since the compiler cannot connect them with the
// constants.
void DefineSampleTables() {
  Define(kCustomerTable, "Customer",
         {{1, TYP_CODE, "No.", 20, nullptr, 0},
          {2, TYP_TEXT, "Name", 50, nullptr, 0},
          {3, TYP_TEXT, "City", 30, nullptr, 0},
          {4, TYP_DECIMAL, "Credit Limit", 0, nullptr, 0},
          {5, TYP_BOOLEAN, "Blocked", 0, nullptr, 0},
          {6, TYP_DATE, "Customer Since", 0, nullptr, 0},
          {kCustomerSales, TYP_DECIMAL, "Sales Amount", 0, "Sum(#50003.#6 WHERE(#3=FIELD(#1)))",
           kFormula},
          {kCustomerOrders, TYP_INTEGER, "No. of Orders", 0,
           "Count(#50002 WHERE(#2=FIELD(#1),#3=FIELD(#10)))", kFormula},
          {9, TYP_VALUEREF, "Picture", 0, nullptr, 0},
          {kCustomerDateFilter, TYP_DATE, "Date Filter", 0, nullptr, 0, true}},
         {{{1}, {}}, {{2}, {}}, {{3, 2}, {}}});
  Define(kItemTable, "Item",
         {{1, TYP_CODE, "No.", 20, nullptr, 0},
          {2, TYP_TEXT, "Description", 50, nullptr, 0},
          {3, TYP_DECIMAL, "Unit Price", 0, nullptr, 0},
          {4, TYP_INTEGER, "Inventory", 0, nullptr, 0},
          {5, TYP_OPTION, "Type", 0, "Inventory,Service,Kit", DB_PROP_OPTIONSTRING},
          {6, TYP_DECIMAL, "Sold Quantity", 0, "Sum(#50003.#5 WHERE(#4=FIELD(#1)))", kFormula},
          {7, TYP_VALUEREF, "Picture", 0, nullptr, 0}},
         {{{1}, {}}, {{2}, {}}});
  // The second key starts with the customer and the date, the two fields by which the customer's
  // order count filters.
  Define(kSalesHeaderTable, "Sales Header",
         {{1, TYP_CODE, "No.", 20, nullptr, 0},
          {2, TYP_CODE, "Customer No.", 20, "#50000.#1", kRelation},
          {3, TYP_DATE, "Order Date", 0, nullptr, 0},
          {4, TYP_TIME, "Order Time", 0, nullptr, 0},
          {5, TYP_OPTION, "Status", 0, "Open,Released,Shipped", DB_PROP_OPTIONSTRING},
          {6, TYP_DECIMAL, "Amount", 0, "Sum(#50003.#6 WHERE(#1=FIELD(#1)))", kFormula}},
         {{{1}, {}}, {{2, 3}, {}}});
  // Each key with sum fields fits a formula above: document for an order's amount, customer for
  // the sales amount, and item for the sold quantity.
  Define(kSalesLineTable, "Sales Line",
         {{1, TYP_CODE, "Document No.", 20, "#50002.#1", kRelation},
          {2, TYP_INTEGER, "Line No.", 0, nullptr, 0},
          {kLineCustomer, TYP_CODE, "Customer No.", 20, "#50000.#1", kRelation},
          {4, TYP_CODE, "Item No.", 20, "#50001.#1", kRelation},
          {5, TYP_DECIMAL, "Quantity", 0, nullptr, 0},
          {kLineAmount, TYP_DECIMAL, "Amount", 0, nullptr, 0},
          {7, TYP_BOOLEAN, "Shipped", 0, nullptr, 0}},
         {{{1, 2}, {kLineAmount}}, {{kLineCustomer, 4}, {5, kLineAmount}}, {{4}, {5}}});
}

// ---- values -------------------------------------------------------------------------------

void SetText(Rec* rec, RecBuf* b, u32 field, const std::string& v) {
  // The size includes the closing zero, so "C00001" is passed as 7 bytes. Code fields are also set
  // through this function, with the value given as TYP_TEXT.
  DB_RecSetField(rec, b, DB_RecField(rec, field), TYP_TEXT, v.c_str(),
                 static_cast<i32>(v.size() + 1), 0);
}
// Integer, Option, Boolean, Date and Time fields: one 4-byte word.
void SetWord(Rec* rec, RecBuf* b, u32 field, i32 v) {
  const FieldDesc* f = DB_RecField(rec, field);
  // Passing the field's own type lets one function serve all the one-word types.
  DB_RecSetField(rec, b, f, f->type, &v, sizeof v, 0);
}
void SetDec(Rec* rec, RecBuf* b, u32 field, i32 v) {
  Decimal d;
  DEC_FromInt(&d, v);
  DB_RecSetField(rec, b, DB_RecField(rec, field), TYP_DECIMAL, &d, sizeof d, 0);
}
// A BLOB field loaded with `size` bytes of the generator (owned by the
// buffer, written with the record).
void SetBlob(Rec* rec, RecBuf* b, u32 field, Prng& prng, u32 size) {
  const FieldDesc* f = DB_RecField(rec, field);
  // Not freed here: the reference assigned below hands the block to the buffer.
  u8* block = static_cast<u8*>(MEM_Alloc(size));
  for (u32 i = 0; i < size; i++) block[i] = static_cast<u8>(prng.next());
  ValueRef ref;
  // The reference is copied out, changed and copied back, so the field's offset in the record data
  // need not be aligned for a ValueRef.
  std::memcpy(&ref, DB_RecBufData(b) + f->offset, sizeof ref);
  TYP_RefAssign(&ref, block, b);
  TYP_RefSetFlag(&ref);
  std::memcpy(DB_RecBufData(b) + f->offset, &ref, sizeof ref);
}

// Pads with zeros to `width` digits, so that text order equals number order: ("SO", 12, 6) gives
// "SO000012". The width is a minimum, and a number with more digits makes the text longer.
std::string Numbered(const char* prefix, u32 n, int width) {
  char out[32];
  std::snprintf(out, sizeof out, "%s%0*u", prefix, width, n);
  return out;
}

const char* const kFirst[] = {"Anna", "Bert", "Cleo", "Dora", "Emil", "Fay", "Gus", "Hedda"};
const char* const kLast[] = {"Meyer", "Okafor", "Larsen", "Novak", "Silva", "Tanaka", "Weber"};
const char* const kCities[] = {"Aarhus", "Bergen", "Cork", "Dresden", "Evora", "Faro", "Gent"};
const char* const kGoods[] = {"Chair", "Desk", "Lamp", "Shelf", "Cabinet", "Stool", "Table"};
const char* const kColours[] = {"Oak", "Black", "White", "Walnut", "Birch"};

template <size_t N>
const char* Pick(Prng& prng, const char* const (&list)[N]) {
  return list[prng.below(N)];
}

// Holds one open table and one record buffer for a whole run of inserts. Each record begins with
// start(), which initialises the shared buffer again, and ends with insert(); a buffer pointer
// from an earlier start() therefore shows the current record. The buffer is freed before the
// record it was allocated for is closed.
struct Writer {
  explicit Writer(i32 table) {
    DB_RecOpen(&rec, table);
    DB_RecPermitAll(rec);
    buf = DB_RecBufAlloc(rec);
  }
  ~Writer() {
    DB_RecBufFree(buf);
    DB_RecClose(rec);
  }
  RecBuf* start() {
    DB_RecInit(rec, buf, 0);
    return buf;
  }
  void insert() { DB_RecInsert(rec, buf, 0); }
  Rec* rec = nullptr;
  RecBuf* buf = nullptr;
};

u32 CountOf(i32 table) {
  Rec* rec = nullptr;
  DB_RecOpen(&rec, table);
  DB_RecPermitAll(rec);
  const u32 n = DB_RecCount(rec);
  DB_RecClose(rec);
  return n;
}

}  // namespace

// Works in two transactions: the table definitions first, then all the records. If one of the four
// tables already holds records, it returns between the two with that table in `existing` and adds
// no data. All random values come from one generator, so adding or removing a draw shifts the
// values drawn after it.
SampleCounts Sample(u64 seed) {
  SampleCounts counts;
  Prng prng(seed);
  DB_TxnBegin();
  DefineSampleTables();
  DB_TxnEnd(1);
  for (i32 t : {kCustomerTable, kItemTable, kSalesHeaderTable, kSalesLineTable})
    if (CountOf(t)) {
      counts.existing = t;
      return counts;
    }
  const DateValue first = DT_MakeDate(2020, 1, 1, 0);
  // Kept in memory so that the order lines can compute their amounts without reading the items
  // back.
  std::vector<i32> prices(kItems);
  DB_TxnBegin();
  {
    Writer w(kCustomerTable);
    for (u32 i = 1; i <= kCustomers; i++) {
      RecBuf* b = w.start();
      Rec* r = w.rec;
      SetText(r, b, 1, Numbered("C", i, 5));
      SetText(r, b, 2, std::string(Pick(prng, kFirst)) + " " + Pick(prng, kLast));
      SetText(r, b, 3, Pick(prng, kCities));
      // Limits run from 1000 to 50000 in steps of 1000.
      SetDec(r, b, 4, static_cast<i32>(1000 * (1 + prng.below(50))));
      SetWord(r, b, 5, prng.below(10) == 0 ? 1 : 0);
      DateValue d = first;
      DT_AddDays(&d, static_cast<i32>(prng.below(1500)));
      SetWord(r, b, 6, static_cast<i32>(d));
      // Customers 1, 11, 21 and so on to 191 get a picture, 20 in all, of 64 to 2063 bytes.
      if (i % 10 == 1) SetBlob(r, b, 9, prng, 64 + prng.below(2000));
      w.insert();
      counts.customers++;
    }
  }
  {
    Writer w(kItemTable);
    for (u32 i = 1; i <= kItems; i++) {
      RecBuf* b = w.start();
      Rec* r = w.rec;
      SetText(r, b, 1, Numbered("I", i, 5));
      SetText(r, b, 2, std::string(Pick(prng, kColours)) + " " + Pick(prng, kGoods));
      // Whole prices from 5 to 504; item number i sits at index i - 1.
      prices[i - 1] = static_cast<i32>(5 + prng.below(500));
      SetDec(r, b, 3, prices[i - 1]);
      SetWord(r, b, 4, static_cast<i32>(prng.below(1000)));
      SetWord(r, b, 5, static_cast<i32>(prng.below(3)));
      if (i % 5 == 1) SetBlob(r, b, 7, prng, 256 + prng.below(4096));
      w.insert();
      counts.items++;
    }
  }
  {
    // Both tables stay open together because each header is followed at once by its own lines.
    Writer headers(kSalesHeaderTable), lines(kSalesLineTable);
    for (u32 i = 1; i <= kHeaders; i++) {
      const std::string no = Numbered("SO", i, 6);
      // Drawn from 1 to kCustomers, so the order refers to a customer inserted above. The same
      // text goes into the lines, where the customer's sales are summed.
      const std::string customer = Numbered("C", 1 + prng.below(kCustomers), 5);
      RecBuf* b = headers.start();
      SetText(headers.rec, b, 1, no);
      SetText(headers.rec, b, 2, customer);
      DateValue d = first;
      DT_AddDays(&d, static_cast<i32>(prng.below(1500)));
      SetWord(headers.rec, b, 3, static_cast<i32>(d));
      // Order times fall between 8:00 and 17:59.
      SetWord(headers.rec, b, 4,
              static_cast<i32>(DT_MakeTime(8 + static_cast<i32>(prng.below(10)),
                                           static_cast<i32>(prng.below(60)), 0, 0)));
      SetWord(headers.rec, b, 5, static_cast<i32>(prng.below(3)));
      headers.insert();
      counts.headers++;
      const u32 n = 1 + prng.below(kMaxLines);
      for (u32 l = 1; l <= n; l++) {
        // A zero-based index for prices, whereas the item's code counts from 1: a draw of 0 means
        // prices[0] and "I00001".
        const u32 item = prng.below(kItems);
        const i32 qty = static_cast<i32>(1 + prng.below(20));
        RecBuf* lb = lines.start();
        SetText(lines.rec, lb, 1, no);
        // Line numbers go 10000, 20000 and so on, which leaves room for lines in between.
        SetWord(lines.rec, lb, 2, static_cast<i32>(l * 10000));
        SetText(lines.rec, lb, kLineCustomer, customer);
        SetText(lines.rec, lb, 4, Numbered("I", item + 1, 5));
        SetDec(lines.rec, lb, 5, qty);
        // At most 20 * 504 = 10080, far inside the range of i32.
        SetDec(lines.rec, lb, kLineAmount, qty * prices[item]);
        SetWord(lines.rec, lb, 7, prng.below(2) ? 1 : 0);
        lines.insert();
        counts.lines++;
      }
    }
  }
  DB_TxnEnd(1);
  return counts;
}

// ---- generated records ------------------------------------------------------------------------

namespace {

const char* const kFillCities[] = {
    "Aarhus",  "Amsterdam", "Antwerp", "Athens", "Barcelona", "Basel",    "Bergen",   "Berlin",
    "Bologna", "Bordeaux",  "Bremen",  "Brno",   "Brussels",  "Budapest", "Cork",     "Dresden",
    "Dublin",  "Florence",  "Gdansk",  "Geneva", "Genoa",     "Ghent",    "Glasgow",  "Graz",
    "Hamburg", "Helsinki",  "Krakow",  "Leeds",  "Leipzig",   "Lille",    "Linz",     "Lisbon",
    "London",  "Lyon",      "Madrid",  "Malmo",  "Milan",     "Munich",   "Nantes",   "Naples",
    "Odense",  "Oslo",      "Porto",   "Prague", "Riga",      "Rome",     "Salzburg", "Seville",
    "Tampere", "Turin"};
// Fill picks a city with % 50, so the list and that number have to change together.
static_assert(std::size(kFillCities) == 50);

// The varied name of record i: 30 characters in an order of their own,
// whose first two letters put it in one of 100 groups of about equal size.
std::string VariedName(u32 i) {
  // The product wraps at 32 bits. The factor is odd, so different record numbers still give
  // different values, while neighbours land far apart.
  const u32 h = i * 2654435761u;
  // The two digits of the group become letters from A to J. For i = 1, h is 2654435761 and the
  // group 61, which gives "GB".
  const u32 group = h % 100;
  // 2 letters, 10 digits of h and 18 digits of i make the 30 characters; the array has room for
  // them and the closing zero.
  char text[40];
  std::snprintf(text, sizeof text, "%c%c%010u%018u", 'A' + static_cast<char>(group / 10),
                'A' + static_cast<char>(group % 10), h, i);
  return text;
}

}  // namespace

// Adds records in batches, each in a transaction of its own, so earlier batches are already
// finished when a later one runs. `batch` has to be at least 1, because the loop advances by the
// batch's size. A nonzero `varied` changes the text and decimal values only; the other types get
// the same values either way.
void Fill(i32 table, u32 records, u32 batch, void (*progress)(u32 done, u32 total), u32 varied) {
  Writer w(table);
  // Numbering continues after the records present: with 600 in the table, the first new one is
  // number 601.
  const u32 start = DB_RecCount(w.rec);
  std::vector<const FieldDesc*> fields;
  const u32 count = DB_TDFieldSlots(w.rec->td);
  for (u32 k = 0; k < count; k++) {
    const FieldDesc* f = DB_TDFieldAt(w.rec->td, k);
    // A slot can be empty. Fields without a number or without this flag are left as start() sets
    // them.
    if (f && f->number && (f->flags & DB_FIELD_ENABLED_NORMAL)) fields.push_back(f);
  }
  u32 done = 0;
  while (done < records) {
    // The last batch takes what is left: 2500 records in batches of 1000 make 1000, 1000 and 500.
    const u32 n = std::min(batch, records - done);
    DB_TxnBegin();
    for (u32 k = 0; k < n; k++) {
      const u32 i = start + done + k + 1;
      RecBuf* b = w.start();
      // Counts the text fields filled in this record: in varied mode the first gets the name and
      // the later ones a city.
      u32 texts = 0;
      for (const FieldDesc* f : fields) {
        const i32 v = static_cast<i32>(i);
        if (varied && f->type == TYP_DECIMAL) {
          Decimal cents, hundred;
          // Cents from 0 to 999999, divided by 100 below: record 1 gets 36.77 and record 300 gets
          // 1031.00.
          DEC_FromInt(&cents, static_cast<i32>((i * 3677u) % 1000000));
          DEC_Divide(&cents, DEC_FromInt(&hundred, 100));
          DB_RecSetField(w.rec, b, f, TYP_DECIMAL, &cents, sizeof cents, 0);
          continue;
        }
        switch (f->type) {
          case TYP_CODE:
          case TYP_TEXT: {
            const i32 length = DB_PropGetInt(DB_FieldProps(f), DB_PROP_LENGTH);
            std::string text = Numbered("R", i, 9);
            // 7 and 50 share no factor, so 50 records in a row go through all the cities: record 1
            // takes index 7, Berlin, and record 2 index 14, Cork.
            if (varied) text = texts++ ? kFillCities[(i * 7) % 50] : VariedName(i);
            // Cut from the front, because the end holds the digits that tell records apart:
            // "R000000123" in a field of length 4 becomes "0123".
            if (length > 0 && text.size() > static_cast<size_t>(length))
              text = text.substr(text.size() - static_cast<size_t>(length));
            SetText(w.rec, b, f->number, text);
            break;
          }
          case TYP_INTEGER:
            SetWord(w.rec, b, f->number, v);
            break;
          case TYP_DECIMAL:
            SetDec(w.rec, b, f->number, v);
            break;
          case TYP_BOOLEAN:
            SetWord(w.rec, b, f->number, v & 1);
            break;
          case TYP_DATE:
            // Days stop at 28, so the date exists in every month. Record 100 gets 17 May 2000.
            SetWord(w.rec, b, f->number,
                    static_cast<i32>(
                        DT_MakeDate(2000 + static_cast<i32>(i % 50), 1 + i % 12, 1 + i % 28, 0)));
            break;
          case TYP_TIME:
            // Values step by 1000 and start over after 86400 records; the added 1 keeps them from
            // being 0.
            SetWord(w.rec, b, f->number, static_cast<i32>(1 + (i % 86400) * 1000));
            break;
          default:
            break;  // Option 0, no BLOB, the rest as INIT leaves them
        }
      }
      w.insert();
    }
    DB_TxnEnd(1);
    done += n;
    // Called after the batch's transaction has ended, so the number reported never includes
    // records still in progress.
    if (progress) progress(done, records);
  }
}

}  // namespace dbtool

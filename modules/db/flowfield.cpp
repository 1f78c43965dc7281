// flowfield.cpp: FlowField calculation, CALCFIELDS and CALCSUMS (see
// flowfield.h).
//
// A CalcFormula comes from a stored definition: it is read within its
// property entry (DB_FormulaSizeWithin) and its WHERE list goes to the field
// transfer with its size, which checks every item before it applies one.
// Every value written into a record buffer goes to an enabled field of the
// type and size the write needs, so a definition that names the wrong kind of
// field gets an error, never a write past the field.
#include "db/flowfield.h"

#include <cstring>
#include <vector>

#include "db/db_err.h"
#include "db/db_util.h"
#include "db/field.h"
#include "db/flt_match.h"
#include "db/flt_store.h"
#include "db/flt_use.h"
#include "db/formula_type.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/rec_transfer.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "rt/byteorder.h"
#include "rt/exc.h"
#include "rt/paths.h"
#include "rt/taglist.h"
#include "rt/varray.h"
#include "types/dec.h"

namespace rt {

namespace {

// Mapping-list flags of the WHERE list: filters are set, FIELD items take
// the calling record's values (or copy the calling Rec's FlowFilter
// filters), filter copies take every group.
constexpr u32 kWhereFlags = DB_TRANSFER_FILTERS | DB_TRANSFER_FROM_RECORD | DB_TRANSFER_ALL_GROUPS;
// The size of a sum in a record and in a segment.
constexpr i32 kSumSize = sizeof(Decimal);
// The largest stored size a filtered field can have.
constexpr u32 kMaxFieldSize = 256;

[[noreturn]] void raiseField(ErrorCode code, const Rec* rec, const FieldDesc* f) {
  DB_Raise(code, {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldDesc(DB_ARG_FIELD, f)});
}

[[noreturn]] void raisePair(ErrorCode code, const Rec* rec, const FieldDesc* f, const Rec* source,
                            const FieldDesc* sf) {
  DB_Raise(code, {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldDesc(DB_ARG_FIELD, f),
                  DB_ArgRec(DB_ARG_REC2, source), DB_ArgFieldDesc(DB_ARG_FIELD2, sf)});
}

u8* fieldAt(RecBuf* buf, const FieldDesc* f) { return DB_RecBufData(buf) + f->offset; }

// The field of a record buffer that a value of `type` (`size` bytes) is
// written to: of that type and size, and enabled (a disabled field lies
// beyond the buffer).
void requireRoom(const Rec* rec, const FieldDesc* f, TypeCode type, i32 size, ErrorCode wrongType) {
  if (f->type != type || DB_FieldSize(f) < size) raiseField(wrongType, rec, f);
  DB_RecCheckFieldClass(rec, f, DB_FIELD_ENABLED, 0);
}

// ---- the key of a sum ------------------------------------------------------------------

// The cost of serving the filtered fields (equality-only ones first, r of
// them, n in all) with key k's extended list; -1 when k does not qualify.
i64 sumKeyCost(const TD* td, u32 key, const u32* listed, u32 n, u32 r) {
  u32 count = 0;
  const u32* fields = DB_TDKeyFieldList(td, key, &count);
  if (!fields || count < n) return -1;
  i64 cost = 0;
  u32 remaining = n, ranges = r;
  for (u32 i = 0; remaining > 0; i++) {
    if (i == count) {
      cost += 6 * static_cast<i64>(ranges + remaining);
      break;
    }
    i32 at = -1;
    for (i32 j = static_cast<i32>(n) - 1; j >= 0; j--)
      if (listed[j] == fields[i]) {
        at = j;
        break;
      }
    if (at >= 0) {
      if (static_cast<u32>(at) >= r)
        cost += ranges;
      else if (ranges > 0)
        ranges--;
      remaining--;
      continue;
    }
    // The fields after this one must still hold every filtered field left.
    if (count - i - 1 < remaining) return -1;
    cost += 2 * static_cast<i64>(ranges + remaining);
  }
  return cost;
}

bool listHolds(const u32* list, u32 field) {
  for (u32 i = 0; list && i < DB_MAX_KEY_FIELDS && list[i]; i++)
    if (list[i] == field) return true;
  return false;
}

// ---- the paths of a sum ------------------------------------------------------------------

enum class SumPath { kSumIndex, kServer, kClient };

// The client scan: FIND "-" and NEXT over the Rec, FlowFields among the sum
// fields calculated for each record. False when one could not be.
bool scanSums(Rec* rec, const std::vector<const FieldDesc*>& fields, Decimal* sums, u32 quiet) {
  bool flowFields = false;
  for (const FieldDesc* f : fields) flowFields |= (f->flags & DB_FIELD_FLOWFIELD) != 0;
  RecBuf* buf = DB_RecBufAlloc(rec);
  DbRecProgress progress{DB_TEXT_SUMS_PROGRESS};  // never shown when quiet
  progress.start();
  u32 count = 0;
  DB_Catch({DB_ERR_NOT_FOUND});
  for (bool more = DB_RecFind(rec, buf, "-") != 0; more; more = DB_RecNext(rec, buf, 1) != 0) {
    if (flowFields) {
      DB_RecCheckPermission(rec, DB_RIGHTS_READ, 1);
      for (const FieldDesc* f : fields) {
        if (!(f->flags & DB_FIELD_FLOWFIELD) || DB_RecCalcField(rec, buf, f, quiet)) continue;
        DB_RecBufFree(buf);
        progress.close();
        return false;
      }
    }
    for (size_t i = 0; i < fields.size(); i++) {
      Decimal value;
      std::memcpy(&value, fieldAt(buf, fields[i]), kSumSize);
      DEC_Add(&sums[i], &value);
    }
    ++count;
    if (!quiet) progress.update(rec, count);
  }
  progress.close();
  DB_RecBufFree(buf);
  return true;
}

}  // namespace

// ---- the formula ---------------------------------------------------------------------------

bool DB_CalcFormulaRead(const Rec* rec, const FieldDesc* field, DbCalcFormula* out) {
  const u8* entry = TAG_Find(DB_FieldProps(field), DB_PROP_CALCFORMULA);
  if (!entry) return false;
  const u8* data = TAG_EntryData(entry);
  const u32 length = TAG_DataLen(entry);
  if (DB_FormulaSizeWithin(DB_TYPE_CALCFORMULA, data, length) < 0 ||
      RT_LoadLE32(data + 8) > DB_CALC_LOOKUP)
    raiseField(DB_ERR_CALCFORMULA_DAMAGED, rec, field);
  out->table = static_cast<i32>(RT_LoadLE32(data));
  out->field = RT_LoadLE32(data + 4);
  out->method = RT_LoadLE32(data + 8);
  out->reverse = RT_LoadLE32(data + 12);
  out->where = data + DB_CALCFORMULA_HEADER;
  out->whereSize = length - DB_CALCFORMULA_HEADER;
  return true;
}

i32 DB_CalcSumsKey(const Rec* rec, u32 sumField) {
  u32 listed[DB_MAX_KEY_FIELDS + 1] = {};
  u32 ranges = 0;
  const u32 n = DB_FltListFields(rec, listed, DB_MAX_KEY_FIELDS + 1, &ranges);
  i32 best = -1;
  i64 bestCost = 0;
  for (u32 k = 0;;) {
    if (DB_TDKeyEnabled(rec->td, k) && listHolds(DB_RecSumIndexFields(rec, k), sumField)) {
      const i64 cost = sumKeyCost(rec->td, k, listed, n, ranges);
      if (cost >= 0 && (best < 0 || cost < bestCost)) {
        best = static_cast<i32>(k);
        bestCost = cost;
        if (cost == 0) break;
      }
    }
    k = DB_RecNextKey(rec, static_cast<i32>(k), 0);
    if (k == 0) break;
  }
  return best;
}

Rec* DB_CalcFormulaOpen(const DbCalcFormula* formula, Rec* calling, RecBuf* buf, u32 quiet) {
  (void)quiet;
  const DbTakenCatch none;  // the open below raises whatever it meets
  Rec* source = nullptr;
  DB_RecOpenIn(&source, formula->table, calling->entry->obj.company);
  DB_RecTransfer(source, calling, nullptr, buf, formula->where, formula->whereSize, kWhereFlags);
  source->context = calling->context;
  switch (formula->method) {
    case DB_CALC_SUM:
    case DB_CALC_AVERAGE:
      if (!source->markedOnly) {
        const i32 key = DB_CalcSumsKey(source, formula->field);
        if (key >= 0) {
          DB_RecSetKeyIndex(source, static_cast<u32>(key));
          break;
        }
      }
      DB_RecChooseKey(source);
      break;
    case DB_CALC_MIN:
    case DB_CALC_MAX:
      DB_RecSetCurrentKey(source, {formula->field});
      break;
    default:
      DB_RecChooseKey(source);
      break;
  }
  return source;
}

u32 DB_RecFlowFieldSource(Rec** out, u32* outField, Rec* rec, RecBuf* buf, u32 field) {
  const DbTakenCatch taken;
  const FieldDesc* f = DB_RecField(rec, field);
  DB_RecCheckFieldClass(rec, f, DB_FIELD_ENABLED | DB_FIELD_FLOWFIELD, 0);
  DbCalcFormula formula;
  if (!DB_CalcFormulaRead(rec, f, &formula)) raiseField(DB_ERR_NO_CALCFORMULA, rec, f);
  *out = DB_CalcFormulaOpen(&formula, rec, buf, 0);
  if (outField) *outField = formula.field;
  return formula.field;
}

// ---- CALCFIELDS ----------------------------------------------------------------------------

u32 DB_RecCalcField(Rec* rec, RecBuf* buf, const FieldDesc* f, u32 quiet) {
  const DbTakenCatch taken;
  if (f->type == TYP_VALUEREF && !(f->flags & DB_FIELD_FLOWFIELD)) {
    DB_RecLoadBlob(rec, buf, f);
    return 1;
  }
  DB_RecCheckFieldClass(rec, f, DB_FIELD_ENABLED | DB_FIELD_FLOWFIELD, 0);
  DbCalcFormula formula;
  if (!DB_CalcFormulaRead(rec, f, &formula)) raiseField(DB_ERR_NO_CALCFORMULA, rec, f);
  Rec* source = DB_CalcFormulaOpen(&formula, rec, buf, quiet);
  DB_RecPermitAll(source);
  u8* value = fieldAt(buf, f);
  u32 result = 1;
  switch (formula.method) {
    case DB_CALC_SUM:
    case DB_CALC_AVERAGE: {
      const u32 sumField[] = {formula.field};
      const u32 target[] = {f->number};
      u32 nonZero = 0;
      if (!DB_RecCalcSums(source, sumField, buf, target, rec, quiet, &nonZero)) {
        result = 0;
        break;
      }
      if (!nonZero) break;
      Decimal sum;
      std::memcpy(&sum, value, kSumSize);
      if (formula.method == DB_CALC_AVERAGE) {
        // A sum that is not zero comes from at least one record, unless the
        // records changed in between; then the sum stays as it is.
        const u32 count = DB_RecCount(source);
        if (count) {
          Decimal divisor;
          DEC_FromInt64(&divisor, count);
          DEC_Divide(&sum, &divisor);
        }
      }
      if (formula.reverse) DEC_Negate(&sum);
      std::memcpy(value, &sum, kSumSize);
      break;
    }
    case DB_CALC_EXIST: {
      requireRoom(rec, f, TYP_BOOLEAN, 4, DB_ERR_EXIST_NOT_BOOLEAN);
      RecBuf* found = DB_RecBufAlloc(source);
      DB_Catch({DB_ERR_NOT_FOUND});
      const u32 exists = DB_RecFind(source, found, "-") ? 1 : 0;
      DB_RecBufFree(found);
      RT_StoreLE32(value, exists);
      break;
    }
    case DB_CALC_COUNT: {
      requireRoom(rec, f, TYP_INTEGER, 4, DB_ERR_COUNT_NOT_INTEGER);
      RT_StoreLE32(value, DB_RecCount(source));
      break;
    }
    default: {  // Min, Max, Lookup
      const FieldDesc* sf = DB_RecField(source, formula.field);
      if (sf->type != f->type) raisePair(DB_ERR_FIELD_COPY, rec, f, source, sf);
      DB_RecCheckFieldClass(source, sf, DB_FIELD_ENABLED, 0);
      RecBuf* found = DB_RecBufAlloc(source);
      DB_Catch({DB_ERR_NOT_FOUND});
      const bool any = DB_RecFind(source, found, formula.method == DB_CALC_MAX ? "+" : "-") != 0;
      const i32 room = DB_FieldSize(f);
      const u8* from = fieldAt(found, sf);
      i32 size = DB_FieldSize(sf);
      // A smaller FlowField takes the value's used bytes, which must fit its
      // declared length; any FlowField is emptied first, so nothing of an
      // older, longer value stays behind the new one.
      if (any && room < size) {
        size = DB_RecFieldLength(sf, from);
        if (size > DB_FieldDataSize(f)) {
          DB_RecBufFree(found);
          raisePair(DB_ERR_TRANSFER_SIZE, rec, f, source, sf);
        }
      }
      std::memset(value, 0, static_cast<size_t>(room));
      if (any && size > 0) std::memcpy(value, from, static_cast<size_t>(size));
      DB_RecBufFree(found);
      break;
    }
  }
  DB_RecClose(source);
  return result;
}

u32 DB_RecCalcFields(Rec* rec, RecBuf* buf, std::span<const u32> fields, u32 quiet) {
  const DbTakenCatch taken;
  if (fields.empty() || fields[0] == 0) return 1;
  DB_RecCheckPermission(rec, DB_RIGHTS_READ, 1);
  for (const u32 number : fields) {
    if (number == 0) break;
    if (!DB_RecCalcField(rec, buf, DB_RecField(rec, number), quiet)) return 0;
  }
  return 1;
}

// ---- CALCSUMS ------------------------------------------------------------------------------

u32 DB_RecCalcSums(Rec* rec, std::span<const u32> fields, RecBuf* target,
                   std::span<const u32> targetFields, Rec* targetRec, u32 quiet, u32* nonZero) {
  const DbTakenCatch taken;
  if (nonZero) *nonZero = 0;
  if (fields.empty()) return 0;
  DB_FltPrepare(rec);
  const u32 n = static_cast<u32>(fields.size());
  if (n > DB_CALCSUMS_MAX)
    DB_Raise(DB_ERR_SUMS_MANY,
             {ArgInt(DB_ARG_NUMBER, DB_CALCSUMS_MAX), ArgInt(DB_ARG_LIMIT, DB_CALCSUMS_MAX)});
  if (targetFields.size() != fields.size())
    DB_Raise(DB_ERR_NOT_SUPPORTED, {DB_ArgRec(DB_ARG_TABLE, rec)});
  std::vector<const FieldDesc*> sumFields;
  bool flowFields = false;
  for (const u32 number : fields) {
    const FieldDesc* f = DB_RecField(rec, number);
    if (f->type != TYP_DECIMAL) raiseField(DB_ERR_SUM_NOT_DECIMAL, rec, f);
    if (f->flags & DB_FIELD_FLOWFILTER) raiseField(DB_ERR_SUM_FLOWFILTER, rec, f);
    DB_RecCheckFieldClass(rec, f, DB_FIELD_ENABLED, 0);
    flowFields |= (f->flags & DB_FIELD_FLOWFIELD) != 0;
    sumFields.push_back(f);
  }
  // Where the sums go is checked before anything is computed.
  std::vector<const FieldDesc*> into;
  for (const u32 number : targetFields) {
    const FieldDesc* t = DB_RecField(targetRec, number);
    requireRoom(targetRec, t, TYP_DECIMAL, kSumSize, DB_ERR_SUM_NOT_DECIMAL);
    into.push_back(t);
  }

  const RecFilterState& state = rec->filters;
  const u32* sumIndex = DB_RecSumIndexFields(rec, rec->key);
  SumPath path = SumPath::kSumIndex;
  u32 mask = 0;
  if (!rec->ops->CalcSums || state.flowFieldFilters || rec->markedOnly || flowFields) {
    path = SumPath::kClient;
  } else if (state.keyPattern || state.plainFilters) {
    path = SumPath::kServer;
  } else {
    for (const FieldDesc* f : sumFields) {
      u32 p = 0;
      while (p < DB_MAX_KEY_FIELDS && sumIndex && sumIndex[p] && sumIndex[p] != f->number) p++;
      if (!sumIndex || p == DB_MAX_KEY_FIELDS || !sumIndex[p]) {
        path = SumPath::kServer;
        break;
      }
      mask |= 1u << p;
    }
  }
  if (path == SumPath::kServer && !rec->ops->SumRecords) path = SumPath::kClient;

  std::vector<Decimal> sums(n);
  for (Decimal& s : sums) DEC_FromInt(&s, 0);
  const std::vector<u32> list(fields.begin(), fields.end());
  if (path == SumPath::kSumIndex) {
    rec->ops->CalcSums(rec->table, sums.data(), mask, n, rec->key, &state, list.data());
  } else if (path == SumPath::kServer) {
    std::vector<u16> segments;
    for (const FieldDesc* f : sumFields) {
      segments.push_back(static_cast<u16>(kSumSize));
      segments.push_back(static_cast<u16>(f->offset));
    }
    segments.push_back(0);
    rec->ops->SumRecords(rec->table, sums.data(), segments.data(), n, rec->key, &state,
                         list.data());
  } else if (!scanSums(rec, sumFields, sums.data(), quiet)) {
    return 0;
  }
  for (u32 i = 0; i < n; i++) {
    std::memcpy(fieldAt(target, into[i]), &sums[i], kSumSize);
    if (nonZero && !DEC_IsZero(&sums[i])) *nonZero = 1;
  }
  return 1;
}

u32 DB_RecCalcSumsFront(Rec* rec, RecBuf* buf, std::span<const u32> fields, u32 quiet) {
  u32 nonZero = 0;
  const u32 result = DB_RecCalcSums(rec, fields, buf, fields, rec, quiet, &nonZero);
  if (nonZero) DB_RecCheckPermission(rec, DB_RIGHTS_READ, 1);
  return result;
}

// ---- FlowField filters -------------------------------------------------------------------------

u32 DB_FltRecordMatchesFlowFields(Rec* rec, const RecBuf* record, u32 field) {
  VArray* block = static_cast<VArray*>(rec->filters.store.block);
  if (!block) return 1;
  // The record's data only: the record may be any buffer of the table's
  // record size, not necessarily a runtime block with a trailer of its own.
  const i32 end = rec->td->recordSize - static_cast<i32>(DB_RECBUF_TRAILER);
  RecBuf* copy = DB_RecBufAlloc(rec);
  std::memcpy(DB_RecBufData(copy), DB_RecBufData(record), static_cast<size_t>(end));
  u32 matches = 1;
  for (u32 i = 0; matches && i < VA_Count(block); ++i) {
    const FltEntry e = *reinterpret_cast<const FltEntry*>(VA_Slot(block, i));
    if (!(e.fieldFlags & DB_FIELD_FLOWFIELD) || (field && e.field != field)) continue;
    const FieldDesc* f = DB_RecField(rec, e.field);
    if (e.fieldSize > kMaxFieldSize || f->offset + e.fieldSize > end)
      DB_Raise(DB_ERR_FILTER_DAMAGED, {DB_ArgRec(DB_ARG_TABLE, rec)});
    if (!DB_RecCalcField(rec, copy, f, 1)) {
      matches = 0;
      break;
    }
    u8 work[kMaxFieldSize];
    std::memcpy(work, fieldAt(copy, f), e.fieldSize);
    DB_FieldConvertValue(work, f->type, e.fieldSize, 1);
    matches = DB_FltEntryMatches(DB_Collation, e, VA_Data(block, i), VA_DataLen(block, i), work);
  }
  DB_RecBufFree(copy);
  return matches;
}

}  // namespace rt

// flowfield.h: FlowField calculation: CALCFIELDS (compute the FlowFields of a
// record and load its BLOB fields), CALCSUMS (totals of Decimal fields over
// the filtered records of a table handle), the source record set of a
// FlowField, and the FlowField part of the filter test.
//
// A FlowField (field class 1) stores nothing: its CalcFormula
// (DB_PROP_CALCFORMULA, formula_type.h) names a source table and field, a
// method and a WHERE list, and its value is computed from the source table's
// records on request. The WHERE list is a field mapping list
// (rec_transfer.h) applied to the source Rec from the calling Rec and record.
//
// Sums take one of three paths, chosen for each call:
//   SumIndex      the class's CalcSums slot totals the SumIndex of the
//                 current key; a bit per sum field tells it which SumIndex
//                 positions are wanted;
//   server scan   the class's SumRecords slot adds up the records itself,
//                 given the sum fields as a segment list {u16 12, u16 record
//                 offset}... 0;
//   client scan   FIND and NEXT over the records here, adding each value.
//
// Every entry point takes the caller's catch list at entry (db_err.h), so the
// operations inside start with an empty one. Source Recs and temporary
// buffers are runtime blocks of the current owner: an error that unwinds
// through a calculation leaves them to that owner.
//
// The quiet flag of the calculations keeps the client scan's progress
// indicator closed.
#pragma once

#include <initializer_list>
#include <span>

#include "db/rec.h"
#include "db/td.h"
#include "rt/err.h"
#include "rt/rt_base.h"

namespace rt {

// ---- limits, codes and texts --------------------------------------------------------

// The most fields one CALCSUMS adds up.
constexpr u32 DB_CALCSUMS_MAX = 40;

// %1 the Rec, %2 the field: a FlowField without DB_PROP_CALCFORMULA.
constexpr ErrorCode DB_ERR_NO_CALCFORMULA = 0x1130446;
// An Exist FlowField that is not Boolean / a Count FlowField that is not
// Integer (%1 the Rec, %2 the field).
constexpr ErrorCode DB_ERR_EXIST_NOT_BOOLEAN = 0x11304FB;
constexpr ErrorCode DB_ERR_COUNT_NOT_INTEGER = 0x11304FC;
// More than DB_CALCSUMS_MAX fields (%7 and %8 the limit).
constexpr ErrorCode DB_ERR_SUMS_MANY = 0x11304E8;
// A summed field (or the field a sum goes into) that is not Decimal (%1 the
// Rec, %2 the field).
constexpr ErrorCode DB_ERR_SUM_NOT_DECIMAL = 0x11304FA;
// A FlowFilter among the summed fields (%1 the Rec, %2 the field).
constexpr ErrorCode DB_ERR_SUM_FLOWFILTER = 0x11304FF;
// A CalcFormula that does not hold together (its header, method or WHERE
// list runs past its property): %1 the Rec, %2 the field.
constexpr ErrorCode DB_ERR_CALCFORMULA_DAMAGED = 0x11305A0;

// The progress text of a CALCSUMS that scans the records.
constexpr TextId DB_TEXT_SUMS_PROGRESS = 0x1300DC;

// ---- the formula ---------------------------------------------------------------------

// A CalcFormula as read from a field's property (formula_type.h gives the
// stored layout); `where` points into the property and is `whereSize` bytes.
struct DbCalcFormula {
  i32 table;
  u32 field;
  u32 method;   // DB_CALC_SUM .. DB_CALC_LOOKUP
  u32 reverse;  // 1: the result is negated (Sum and Average)
  const u8* where;
  u32 whereSize;
};

// Reads the FlowField's CalcFormula: false when the field has none; a
// property that does not hold together, or an unknown method, raises
// DB_ERR_CALCFORMULA_DAMAGED (%1 the Rec, %2 the field).
bool DB_CalcFormulaRead(const Rec* rec, const FieldDesc* field, DbCalcFormula* out);

// A new Rec on the formula's source table in the company of the calling
// Rec's table, filtered by the WHERE list from the calling Rec and record
// and keyed for the method: Sum and Average the cheapest key whose SumIndex
// holds the source field (DB_CalcSumsKey), Min and Max the key that begins
// with the source field, the rest (and sums no SumIndex serves) the best key
// for the filters (DB_RecBestKey). It takes over the calling Rec's context
// word.
Rec* DB_CalcFormulaOpen(const DbCalcFormula* formula, Rec* calling, RecBuf* buf, u32 quiet);

// The enabled key whose SumIndex holds `sumField` and whose fields serve the
// Rec's filters at the lowest cost (the first on a tie; cost 0 ends the
// search), or -1 when no key qualifies. A key qualifies when its extended
// field list holds every filtered field.
i32 DB_CalcSumsKey(const Rec* rec, u32 sumField);

// Opens the source record set of an enabled FlowField (DB_RecCheckFieldClass
// with ENABLED | FLOWFIELD; no CalcFormula raises DB_ERR_NO_CALCFORMULA) into
// *out and returns the source field number (also in *outField when given).
u32 DB_RecFlowFieldSource(Rec** out, u32* outField, Rec* rec, RecBuf* buf, u32 field);

// ---- CALCFIELDS ----------------------------------------------------------------------

// Computes one FlowField into the buffer, or loads one BLOB field
// (DB_RecLoadBlob). 1, or 0 when a sum could not be computed.
u32 DB_RecCalcField(Rec* rec, RecBuf* buf, const FieldDesc* field, u32 quiet);

// CALCFIELDS: an empty list returns 1 at once; otherwise the read right is
// required (raising) and each listed field is calculated in order, stopping
// with 0 at the first that returns 0.
u32 DB_RecCalcFields(Rec* rec, RecBuf* buf, std::span<const u32> fields, u32 quiet);
inline u32 DB_RecCalcFields(Rec* rec, RecBuf* buf, std::initializer_list<u32> fields, u32 quiet) {
  return DB_RecCalcFields(rec, buf, std::span<const u32>(fields.begin(), fields.size()), quiet);
}

// ---- CALCSUMS ------------------------------------------------------------------------

// The engine: the totals of `fields` over the Rec's filtered records, each
// written as a 12-byte Decimal into `target` at its target field (one per
// sum field, of type Decimal) of `targetRec`'s table. 0 for an empty list or
// when a FlowField among the sum fields could not be calculated, else 1;
// *nonZero (when given) is 1 when some sum is not zero.
u32 DB_RecCalcSums(Rec* rec, std::span<const u32> fields, RecBuf* target,
                   std::span<const u32> targetFields, Rec* targetRec, u32 quiet, u32* nonZero);

// CALCSUMS of the listed fields into the same fields of `buf`; a sum that is
// not zero requires the read right (raising). The engine's result.
u32 DB_RecCalcSumsFront(Rec* rec, RecBuf* buf, std::span<const u32> fields, u32 quiet);
inline u32 DB_RecCalcSumsFront(Rec* rec, RecBuf* buf, std::initializer_list<u32> fields,
                               u32 quiet) {
  return DB_RecCalcSumsFront(rec, buf, std::span<const u32>(fields.begin(), fields.size()), quiet);
}

// ---- FlowField filters -----------------------------------------------------------------

// 1 when the record satisfies the Rec's filters on FlowFields (only field's
// when field is not 0), with the FlowFields calculated into a copy of the
// record; a FlowField that cannot be calculated does not match.
u32 DB_FltRecordMatchesFlowFields(Rec* rec, const RecBuf* record, u32 field);
inline u32 DB_FltRecordMatchesFlowFieldsAll(Rec* rec, const RecBuf* record) {
  return DB_FltRecordMatchesFlowFields(rec, record, 0);
}

}  // namespace rt

// rec_validate.cpp: VALIDATE of a field and the field-trigger runners (see
// rec_validate.h).
#include "db/rec_validate.h"

#include <cstring>
#include <vector>

#include "db/db_err.h"
#include "db/db_services.h"
#include "db/field.h"
#include "db/flowfield.h"
#include "db/flt_store.h"
#include "db/flt_use.h"
#include "db/formula_type.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/rec_trigger.h"
#include "db/rec_write.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/relation.h"
#include "types/dec.h"

namespace rt {

namespace {

[[noreturn]] void refuse(ErrorCode code, const Rec* rec, const FieldDesc* f) {
  DB_Raise(code, {DB_ArgTD(DB_ARG_TABLE, rec->td), ArgInt(2, static_cast<i32>(f->number))});
}

// The pointer leads into the record buffer itself, so a write through it changes the record.
Decimal* decimalAt(RecBuf* buf, const FieldDesc* f) {
  return reinterpret_cast<Decimal*>(DB_RecBufData(buf) + f->offset);
}

// The entered value less the value calculated for the stored record (the
// entered value when none is stored), negated for a reversed formula.
Decimal difference(Rec* rec, RecBuf* buf, const FieldDesc* f, const DbCalcFormula& formula) {
  // Worked example: 130 entered over a calculated 100 gives 30, or -30 for a reversed formula.
  // With no stored record the whole 130 remains.
  Decimal d = *decimalAt(buf, f);
  Rec* dup = DB_RecDup(rec);
  DB_RecPermitAll(dup);
  // The copy brings along the key values that the "=" search needs. Both the search and the
  // calculation then write into the copy, so the entered value in buf survives.
  RecBuf* stored = DB_RecBufDup(rec, buf);
  // Declared directly before the search, so that a record not yet inserted makes it return zero
  // instead of raising.
  DB_Catch({DB_ERR_NOT_FOUND});
  if (DB_RecFind(dup, stored, "=")) {
    DB_RecCalcField(dup, stored, f, 0);
    DEC_Subtract(&d, decimalAt(stored, f));
  }
  DB_RecBufFree(stored);
  DB_RecClose(dup);
  if (formula.reverse) DEC_Negate(&d);
  return d;
}

// The correction record of a sum FlowField: the difference entered into the
// formula's source within the formula's filters.
void enterSum(Rec* rec, RecBuf* buf, const FieldDesc* f) {
  DB_RecCheckFieldClass(rec, f, DB_FIELD_ENABLED | DB_FIELD_FLOWFIELD, 0);
  DbCalcFormula formula{};
  if (!DB_CalcFormulaRead(rec, f, &formula)) refuse(DB_ERR_NO_CALCFORMULA, rec, f);
  if (formula.method != DB_CALC_SUM) refuse(DB_ERR_VALIDATE_NOT_SUM, rec, f);
  if (f->type != TYP_DECIMAL) refuse(DB_ERR_VALIDATE_NOT_DECIMAL, rec, f);
  const Decimal d = difference(rec, buf, f, formula);
  // An unchanged total ends here, before the source is opened, so no record with a zero amount is
  // inserted.
  if (DEC_IsZero(&d)) return;

  Rec* src = DB_CalcFormulaOpen(&formula, rec, buf, 0);
  const FieldDesc* sf = DB_RecField(src, formula.field);
  if (!sf || (sf->flags & DB_FIELD_CLASS_MASK) != DB_CLASS_NORMAL)
    refuse(DB_ERR_VALIDATE_SOURCE_CLASS, src, sf ? sf : f);
  if (sf->type != TYP_DECIMAL) refuse(DB_ERR_VALIDATE_SOURCE_TYPE, src, sf);
  RecBuf* fresh = DB_RecBufAlloc(src);
  DB_RecInit(src, fresh, 0);
  // Each buffer has the size of a whole source record, which leaves room for the value of
  // whichever field is filtered.
  std::vector<u8> low(static_cast<size_t>(src->td->recordSize)), high(low.size());
  std::vector<u32> filtered;
  for (u32 n = DB_FltNextField(src, 0, 0); n; n = DB_FltNextField(src, n, 0)) {
    const FieldDesc* ff = DB_RecField(src, n);
    if (!ff) continue;
    // Only the low end of the range goes into the new record; the high end is fetched and not
    // used. A filter of 100..200 therefore enters 100.
    DB_FltGetRange(src, n, low.data(), high.data(), 0);
    std::memcpy(DB_RecBufData(fresh) + ff->offset, low.data(),
                static_cast<size_t>(DB_FieldSize(ff)));
    filtered.push_back(n);
  }
  std::memcpy(decimalAt(fresh, sf), &d, sizeof d);
  // Validation waits until the filter values and the amount are all in place, so a trigger on one
  // field already sees the others. The amount field is validated last.
  for (u32 n : filtered) DB_RecValidateField(src, fresh, nullptr, n, 0, 1);
  DB_RecValidateField(src, fresh, nullptr, sf->number, 0, 1);

  // The formula's filters have served their purpose and must go before the last record is sought,
  // or the search would find the last key within the filters rather than in the table. The reset
  // also releases the trigger context, and the insert below makes a new one.
  DB_RecReset(src, 0);
  const u32* key = DB_RecKeyFields(src, 0);
  // The key list ends with 0, so this accepts exactly one key field.
  const FieldDesc* kf = key && key[0] && !key[1] ? DB_RecField(src, key[0]) : nullptr;
  if (!kf || kf->type != TYP_INTEGER) refuse(DB_ERR_VALIDATE_SOURCE_KEY, src, sf);
  // The last key is read under the write lock the insert needs anyway.
  DB_RecLockTable(src, 2);
  RecBuf* last = DB_RecBufAlloc(src);
  // An empty table keeps 1; a last key of 41 gives 42.
  i32 next = 1;
  DB_Catch({DB_ERR_NOT_FOUND});
  if (DB_RecFind(src, last, "+")) {
    i32 k = 0;
    std::memcpy(&k, DB_RecBufData(last) + kf->offset, sizeof k);
    next = k + 1;
  }
  // The key is stored after the field triggers have run and is not validated itself; a value they
  // left in it is overwritten.
  std::memcpy(DB_RecBufData(fresh) + kf->offset, &next, sizeof next);
  DB_RecInsertTrigger(src, fresh, nullptr, DB_WR_TRIGGERS);
  DB_RecBufFree(last);
  DB_RecBufFree(fresh);
  DB_RecClose(src);
}

}  // namespace

// The relation check comes first, so a value it refuses by raising never reaches the trigger. The
// later steps work on the buffer as the trigger left it. For a FlowField, enterSum calls back into
// this function for the fields of the source record.
void DB_RecValidateField(Rec* rec, RecBuf* buf, RecBuf* other, u32 field, u32 checkFlags,
                         u32 triggerFlag) {
  const FieldDesc* f = DB_TDField(rec->td, field, 1);
  DB_RelationCheck(f->type, DB_RecBufData(buf) + f->offset, static_cast<u32>(DB_FieldSize(f)),
                   DB_FieldProps(f), rec, buf, f, checkFlags);
  // Taken before asking for a trigger, so the execute right is checked even when the field has no
  // code.
  const DbTriggerContext context = DB_RecTriggerContext(rec, buf, other);
  if (DB_Hooks.HasTrigger(DB_TRG_VALIDATE, rec, field))
    DB_Hooks.RunTrigger(context, DB_TRG_VALIDATE, rec, buf, other, field, triggerFlag);
  if (rec->td->obj.id == DB_TABLE_USER && field == 2) DB_UserPasswordRule(rec->td, buf);
  if ((f->flags & DB_FIELD_CLASS_MASK) == DB_CLASS_FLOWFIELD) enterSum(rec, buf, f);
}

void DB_RecValidate(Rec* rec, RecBuf* buf, RecBuf* other, u32 field, u32 triggerFlag) {
  DB_RecValidateField(rec, buf, other, field, 0, triggerFlag);
}

// A return of 0 means that no code exists for the field; the execute right was checked all the
// same and may have raised.
u32 DB_RecFieldTrigger(uptr word0, uptr word1, uptr word2, Rec* rec, RecBuf* buf, RecBuf* other,
                       u32 field, u32 kind) {
  const DbTriggerContext context = DB_RecTriggerContext(rec, buf, other);
  if (!DB_Hooks.HasFieldTrigger(kind, rec, field)) return 0;
  DB_Hooks.RunFieldTrigger(context, word0, word1, word2, kind, rec, buf, other, field, 1);
  return 1;
}

// Goes through the general RunTrigger hook with the field number, not through RunFieldTrigger, so
// there are no caller's words to pass.
u32 DB_RecTriggerKind5(Rec* rec, RecBuf* buf, RecBuf* other, u32 field) {
  const DbTriggerContext context = DB_RecTriggerContext(rec, buf, other);
  if (!DB_Hooks.HasTrigger(DB_TRG_FIELD5, rec, field)) return 0;
  DB_Hooks.RunTrigger(context, DB_TRG_FIELD5, rec, buf, other, field, 1);
  return 1;
}

}  // namespace rt

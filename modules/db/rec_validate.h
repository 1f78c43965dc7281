// rec_validate.h: VALIDATE of a field after a user changed it, and the
// runners of field triggers. Nothing in the driver calls these; they are the
// record runtime's offer to a host.
//
// VALIDATE checks the field's table relation, runs its validation trigger
// through the trigger hooks, puts the password of a user row into its stored
// form and, for a Decimal FlowField that sums another table, enters the value:
// the difference between the entered and the calculated value becomes a new
// record of the source table, whose key is the last key plus 1 (read under
// the source's write lock, so that two writers never compute the same key).
#pragma once

#include "db/rec.h"
#include "rt/rt_base.h"

namespace rt {

// %1 the Rec, %2 the field: the FlowField's formula is not a Sum; the
// FlowField is not Decimal; the source field is not a normal field; it is
// not Decimal; the source's primary key is not one Integer field.
constexpr ErrorCode DB_ERR_VALIDATE_NOT_SUM = 0x1130543;
constexpr ErrorCode DB_ERR_VALIDATE_NOT_DECIMAL = 0x1130544;
constexpr ErrorCode DB_ERR_VALIDATE_SOURCE_CLASS = 0x1130545;
constexpr ErrorCode DB_ERR_VALIDATE_SOURCE_TYPE = 0x1130546;
constexpr ErrorCode DB_ERR_VALIDATE_SOURCE_KEY = 0x1130547;

// VALIDATE of field `field` of the record in buf (other: the record before
// the change, may be null); checkFlags DB_REL_* of the relation check, flag
// passed to the trigger.
void DB_RecValidateField(Rec* rec, RecBuf* buf, RecBuf* other, u32 field, u32 checkFlags,
                         u32 triggerFlag);
void DB_RecValidate(Rec* rec, RecBuf* buf, RecBuf* other, u32 field, u32 triggerFlag);
// Runs the field trigger of `kind` with the caller's three words: 1 when
// one ran.
u32 DB_RecFieldTrigger(uptr word0, uptr word1, uptr word2, Rec* rec, RecBuf* buf, RecBuf* other,
                       u32 field, u32 kind);
// Runs the trigger of kind 5 of the field: 1 when one ran.
u32 DB_RecTriggerKind5(Rec* rec, RecBuf* buf, RecBuf* other, u32 field);

}  // namespace rt

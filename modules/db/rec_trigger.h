// rec_trigger.h: record operations with triggers: INSERT, DELETE, DELETEALL
// and MODIFY that first run the table's trigger, MODIFY that turns into
// RENAME when the primary key changed and then carries the new key value
// into every field of the company's tables that relates to the record (the
// rename cascade), and MODIFYALL. The SQL glue uses the INSERT, DELETE and
// MODIFY forms for its statements.
//
// Application code (table triggers) is not part of the runtime: it is
// reached through the hook table DB_Hooks, whose defaults run nothing. The
// driver installs no application code, so with the defaults a trigger-aware
// write checks the execute right, creates the Rec's trigger context once
// and writes as the plain operation of rec_write.h does.
//
// Running a trigger: with DB_WR_TRIGGERS the Rec's context is taken (made on
// first use, the execute right checked); when HasTrigger answers for the
// kind, the database catch list is moved aside around RunTrigger, so that a
// catch the caller declared for the write still applies to the write and not
// to whatever the trigger does. The write that follows a trigger is always
// made with flags 0. Errors a trigger raises pass through unchanged.
//
// The rename cascade bypasses the user's rights on purpose: it is the
// database's referential rule. The dependent tables are opened with every
// permission and their relating key fields are renamed with DB_WR_NORIGHTS,
// so a user who may change a record's key changes the fields that point at
// it in tables he holds no rights on. It walks the Object table's table-data
// rows of the company and every record of each relating table that points
// at the old key, so on a large company it is slow.
#pragma once

#include <span>

#include "db/rec.h"
#include "db/td.h"
#include "rt/err.h"
#include "rt/rt_base.h"

namespace rt {

// ---- hooks -------------------------------------------------------------------------

// A trigger context: the host's own word, pointer-sized. 0 means none.
using DbTriggerContext = uptr;

// Trigger kinds.
constexpr u32 DB_TRG_INSERT = 0;
constexpr u32 DB_TRG_MODIFY = 1;
constexpr u32 DB_TRG_DELETE = 2;
constexpr u32 DB_TRG_RENAME = 3;
constexpr u32 DB_TRG_VALIDATE = 4;  // with the field number
constexpr u32 DB_TRG_FIELD5 = 5;    // with the field number

// The six hooks of application code, in slot order. The record operations
// call RunTrigger with field number 0 and flag 1. ReleaseContext runs when
// the Rec is reset or destroyed, inside a destroy handler: it must not
// raise.
struct TriggerHooks {
  DbTriggerContext (*CreateContext)(Rec* rec, RecBuf* buf, RecBuf* other);  // default 1
  void (*ReleaseContext)(DbTriggerContext context);
  void (*RunTrigger)(DbTriggerContext context, u32 kind, Rec* rec, RecBuf* buf, RecBuf* other,
                     u32 field, u32 flag);
  u32 (*HasTrigger)(u32 kind, Rec* rec, u32 field);       // default 0: no code
  u32 (*HasFieldTrigger)(u32 kind, Rec* rec, u32 field);  // default 0
  void (*RunFieldTrigger)(DbTriggerContext context, uptr word0, uptr word1, uptr word2, u32 kind,
                          Rec* rec, RecBuf* buf, RecBuf* other, u32 field, u32 flag);
};
extern TriggerHooks DB_Hooks;
const TriggerHooks& DB_TriggerHookDefaults();

// Raised each time a rename cascade finds a relation to the table whose key
// changed (a nested cascade moves it).
extern u32 DB_RenameCounter;

// ---- codes and texts ---------------------------------------------------------------

// %1 the Rec, %2 the field: MODIFYALL of a field in the key part.
constexpr ErrorCode DB_ERR_MODIFYALL_KEY = 0x113051A;
// MODIFY with a modify trigger: the old and new key bytes differ although no
// key field differs in its used value. %6 the new record, %96 the old one.
constexpr ErrorCode DB_ERR_KEY_BYTES_DIFFER = 0x113051B;
constexpr i32 DB_ARG_OLD_RECORD = 0x60;
// %1 the dependent Rec, %2 the related field with its value: the rename
// cascade's new / old value of the related key field is empty.
constexpr ErrorCode DB_ERR_RENAME_NEW_EMPTY = 0x113051C;
constexpr ErrorCode DB_ERR_RENAME_OLD_EMPTY = 0x113051D;
// The relations' own refusals are those of relation.h: a related field
// outside the key part (DB_ERR_RELFIELD_NOT_KEY), a relation flag without
// its property (DB_ERR_RELATION_PROPERTY), a damaged relation
// (DB_ERR_RELATION_DAMAGED).
// %1 the Rec, %2 the field: MODIFYALL with a value longer than the field.
constexpr ErrorCode DB_ERR_MODIFYALL_LONG = 0x11304CA;
// %1 the old Object row: RENAME would change an object's type. An object
// of another type is another object: it is inserted, not renamed.
constexpr ErrorCode DB_ERR_OBJ_TYPE_RENAME = 0x1130620;
// The progress text of the rename cascade.
constexpr TextId DB_TEXT_RENAME_PROGRESS = 0x1300E7;

// ---- the trigger context -----------------------------------------------------------------

// The Rec's trigger context: CreateContext runs under an owner frame of the
// Rec when it has none yet (a Rec destroyed meanwhile ends the operation by
// an unwinding throw); then the execute right is checked (raising).
DbTriggerContext DB_RecTriggerContext(Rec* rec, RecBuf* buf, RecBuf* other);
// Releases the Rec's context (RESET and destroy): nothing when it has none.
void DB_RecReleaseTriggerContext(Rec* rec);

// ---- operations -----------------------------------------------------------------------------

// The trigger (with DB_WR_TRIGGERS), then DB_RecInsert / DB_RecDelete with
// flags 0; their result as the caller's catch list decides it.
ErrorCode DB_RecInsertTrigger(Rec* rec, RecBuf* buf, RecBuf* other, u32 flags);
ErrorCode DB_RecDeleteTrigger(Rec* rec, RecBuf* buf, RecBuf* other, u32 flags);
// With DB_WR_TRIGGERS and a delete trigger: record by record on a copy of
// the Rec (filters, key, marks), the trigger before each delete. Otherwise
// DB_RecDeleteAll.
void DB_RecDeleteAllTrigger(Rec* rec, u32 flags);
// The same on the table in the current company (allPermissions: every
// right).
void DB_TableDeleteAllTrigger(i32 table, u32 flags, u32 allPermissions);
// MODIFY, or RENAME and the cascade when a key field's used value differs
// between `old` and `now` (no old buffer: MODIFY). After a RENAME `now` is
// read again under its new key. The write's result, or RENAME's failure as
// the caller's catch list decides it.
ErrorCode DB_RecModifyTrigger(Rec* rec, RecBuf* now, RecBuf* old, u32 flags);
// MODIFY whatever the key, without the RENAME path.
ErrorCode DB_RecModifyOnlyTrigger(Rec* rec, RecBuf* now, RecBuf* old, u32 flags);
// MODIFYALL: every record within the Rec's filters gets the value (of the
// field's type) in the field. Only enabled normal fields that are not BLOBs
// are written (others: nothing happens); a key-part field raises
// DB_ERR_MODIFYALL_KEY, a value longer than the field DB_ERR_MODIFYALL_LONG.
// The records are walked in primary-key order, which the change cannot
// move.
void DB_RecModifyAll(Rec* rec, u32 field, const void* value, u32 flags);

// ---- keys ---------------------------------------------------------------------------------

// The room a changed-field list needs: every field of a key part and the
// terminating 0.
constexpr u32 DB_CHANGED_FIELDS_ROOM = DB_MAX_KEY_FIELDS + 1;
// The fields of the key part whose used value in `a` differs bytewise from
// the same bytes of `b`, listed in record order and ended by 0 (at most
// out.size() - 1 listed); the count.
u32 DB_RecChangedKeyFields(const Rec* rec, const RecBuf* a, const RecBuf* b, std::span<u32> out);
// 1 when a and b are the same buffer, when their key-part bytes are equal,
// or when no key field differs in its used value; 0 otherwise.
u32 DB_RecSameKey(const Rec* rec, const RecBuf* a, const RecBuf* b);

// ---- the rename cascade ----------------------------------------------------------------------

// Carries the change of the key fields `changed` (count entries) of the
// record `old` of `source` (now `now`) into the dependent table `dependent`:
// every validated table relation of its normal fields that names the source
// table. `dependent` should have every permission; its filters and key are
// changed.
void DB_RecRenameRelated(Rec* dependent, Rec* source, RecBuf* old, RecBuf* now, const u32* changed,
                         u32 count);

}  // namespace rt

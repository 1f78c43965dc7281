// db_err.h: the error core of the record runtime: its catch list, the raise
// with its rewrites, and the argument records that carry tables, fields, keys
// and records into message texts.
//
// Catch protocol: a caller sets DB_CatchList (DB_Catch) right before a
// database operation; the operation takes it at entry (DB_CatchTake, or a
// DbTakenCatch local), so that nested calls start with an empty list, and
// tests its copy before each raise. A list that no operation takes stays set
// for the next one that does.
//
// Arguments are the runtime's typed lists (ErrArg). The argument records of
// class 0x13 are in-memory values: they hold pointers and are never stored.
// Records that need more than one word are passed by address (ErrArg.ptr);
// the single-pointer types DB_TYPE_REC, DB_TYPE_TD and DB_TYPE_FIELDDESC hold
// the pointer itself in ErrArg.num, so that their value (what
// TYP_ErrArgValue gives) is a pointer-sized word holding the address.
#pragma once

#include <initializer_list>

#include "db/td.h"
#include "rt/err.h"
#include "rt/rt_base.h"

namespace rt {

struct Rec;
struct RecBuf;

// ---- codes ---------------------------------------------------------------------------

constexpr ErrorCode DB_ERR_APPLICATION = 0x1130001;  // %18 number, %23 module
constexpr ErrorCode DB_ERR_NOT_FOUND = 0x51303F0;
constexpr ErrorCode DB_ERR_EXISTS = 0x51303F1;
constexpr ErrorCode DB_ERR_NO_FIELD = 0x51303ED;
constexpr ErrorCode DB_ERR_NO_KEY = 0x51303EF;
constexpr ErrorCode DB_ERR_NOT_FOUND_REC = 0x51303E9;  // object error with the object row
constexpr ErrorCode DB_ERR_EXISTS_REC = 0x51303E8;
constexpr ErrorCode DB_ERR_NOT_FOUND_KEY1 = 0x11303EA;  // one-field primary key forms
constexpr ErrorCode DB_ERR_EXISTS_KEY1 = 0x11303F6;
constexpr ErrorCode DB_ERR_RENAME_EXISTS = 0x51303FE;
constexpr ErrorCode DB_ERR_RENAME_EXISTS_KEY1 = 0x1130412;
constexpr ErrorCode DB_ERR_STORED_BAD_DIGIT = 0x11304A2;  // decimal checks, rewritten
constexpr ErrorCode DB_ERR_STORED_NOT_NORMALISED = 0x11304A3;
constexpr ErrorCode DB_ERR_STORED_ZERO_EXPONENT = 0x11304A4;
constexpr ErrorCode DB_ERR_TYPED_VALUE_SIZE = 0x1130551;  // %8 room, %7 length, %5 value
constexpr ErrorCode DB_ERR_NOT_SUPPORTED = 0x11304EF;

// Bit 15 of a code's number marks an application error number.
constexpr u32 DB_APP_ERROR_BIT = 0x8000;

// ---- argument numbers of database messages ------------------------------------------

constexpr i32 DB_ARG_TABLE = 1;  // a Rec, a TD, an object identity or row
constexpr i32 DB_ARG_FIELD = 2;  // FIELDDESC, FIELDREF or FIELDVALUE
constexpr i32 DB_ARG_PROPERTY = 3;
constexpr i32 DB_ARG_VALUE = 5;   // a value in its own type
constexpr i32 DB_ARG_KEY = 6;     // KEYREF or RECREF
constexpr i32 DB_ARG_NUMBER = 7;  // Integer: a size, count or key index
constexpr i32 DB_ARG_LIMIT = 8;   // Integer: its limit
constexpr i32 DB_ARG_TEXT1 = 9;   // Text values 9, 10, 12, 13
constexpr i32 DB_ARG_TEXT2 = 10;
constexpr i32 DB_ARG_TEXT3 = 12;
constexpr i32 DB_ARG_TEXT4 = 13;
constexpr i32 DB_ARG_CODE = 14;        // a Code value
constexpr i32 DB_ARG_APP_NUMBER = 18;  // Integer: application error number
constexpr i32 DB_ARG_APP_MODULE = 23;  // Integer: its module
constexpr i32 DB_ARG_REC2 = 91;        // a second Rec
constexpr i32 DB_ARG_FIELD2 = 92;      // a field of the second Rec

// ---- argument records (class 0x13) ----------------------------------------------------

constexpr TypeCode DB_TYPE_OBJID = 0x1312;
constexpr TypeCode DB_TYPE_REC = 0x1313;
constexpr TypeCode DB_TYPE_TD = 0x1314;
constexpr TypeCode DB_TYPE_FIELDDESC = 0x1316;
constexpr TypeCode DB_TYPE_KEYREF = 0x1317;
constexpr TypeCode DB_TYPE_RECREF = 0x1318;
constexpr TypeCode DB_TYPE_FIELDREF = 0x1319;
constexpr TypeCode DB_TYPE_FIELDVALUE = 0x131A;

// An object identity {type, id}: 8 bytes.
struct DbObjId {
  i32 type;
  i32 id;
};
static_assert(sizeof(DbObjId) == 8);

// A field of a table, by number.
struct DbFieldRef {
  const TD* td;
  const Rec* rec;  // null when only the TD is known
  u32 field;
  u32 extra;
};

// A key, by its 0-terminated field number list.
struct DbKeyRef {
  const TD* td;
  const Rec* rec;
  const u32* fields;
  u32 extra;
};

// A record: the values of key `key` (0 the primary key) in `record`, an
// in-memory record image (for the Object table an ObjRec).
struct DbRecRef {
  const TD* td;
  const Rec* rec;
  u32 key;
  const void* record;
};

// A field with a value of it.
struct DbFieldValue {
  const Rec* rec;
  const FieldDesc* field;
  const void* value;
};

// Builders.
DbFieldRef* DB_FieldRefTD(DbFieldRef* out, const TD* td, u32 field, u32 extra);
DbFieldRef* DB_FieldRefRec(DbFieldRef* out, const Rec* rec, u32 field, u32 extra);
DbKeyRef* DB_KeyRefTD(DbKeyRef* out, const TD* td, const u32* fields, u32 extra);
DbKeyRef* DB_KeyRefRec(DbKeyRef* out, const Rec* rec, const u32* fields, u32 extra);
DbRecRef* DB_RecRefRec(DbRecRef* out, const Rec* rec, u32 key, const void* record);
DbRecRef* DB_RecRefTD(DbRecRef* out, const TD* td, u32 key, const void* record);
DbFieldValue* DB_FieldValueRef(DbFieldValue* out, const Rec* rec, const FieldDesc* field,
                               const void* value);

// Arguments of those types.
inline ErrArg DB_ArgPointer(i32 n, TypeCode type, const void* p) {
  return ErrArg{n, type, static_cast<i64>(reinterpret_cast<uptr>(p)), nullptr, {}};
}
inline ErrArg DB_ArgRec(i32 n, const Rec* rec) { return DB_ArgPointer(n, DB_TYPE_REC, rec); }
inline ErrArg DB_ArgTD(i32 n, const TD* td) { return DB_ArgPointer(n, DB_TYPE_TD, td); }
inline ErrArg DB_ArgFieldDesc(i32 n, const FieldDesc* f) {
  return DB_ArgPointer(n, DB_TYPE_FIELDDESC, f);
}
inline ErrArg DB_ArgFieldRef(i32 n, const DbFieldRef* r) {
  return ArgValue(n, DB_TYPE_FIELDREF, r);
}
inline ErrArg DB_ArgKeyRef(i32 n, const DbKeyRef* r) { return ArgValue(n, DB_TYPE_KEYREF, r); }
inline ErrArg DB_ArgRecRef(i32 n, const DbRecRef* r) { return ArgValue(n, DB_TYPE_RECREF, r); }
inline ErrArg DB_ArgFieldValue(i32 n, const DbFieldValue* v) {
  return ArgValue(n, DB_TYPE_FIELDVALUE, v);
}
inline ErrArg DB_ArgObjRec(i32 n, const ObjRec* o) { return ArgValue(n, DB_TYPE_OBJREC, o); }
inline ErrArg DB_ArgObjId(i32 n, const DbObjId* o) { return ArgValue(n, DB_TYPE_OBJID, o); }
// The address a pointer-valued argument carries.
inline const void* DB_ArgAddress(const ErrArg& a) {
  return reinterpret_cast<const void*>(static_cast<uptr>(a.num));
}

// ---- catch list -------------------------------------------------------------------------

extern CatchList DB_CatchList;

// Sets DB_CatchList to the codes (at most six; a 0 ends the list early). A
// code that is not catchable raises ERR_ERR_NOT_CATCHABLE.
void DB_Catch(std::initializer_list<ErrorCode> codes);
// Copies DB_CatchList into *out and empties it.
void DB_CatchTake(CatchList* out);

// The list as an operation took it at entry.
struct DbTakenCatch {
  CatchList list;
  DbTakenCatch() { DB_CatchTake(&list); }
  bool holds(ErrorCode code) const { return ERR_IsCaught(&list, code) != 0; }
};

// ---- raising ---------------------------------------------------------------------------

// What DB_Raise raises for a code and its arguments, with the records a
// rewrite made (the form owns them).
struct DbRaiseForm {
  ErrorCode code;
  ErrArgs args;    // own or the caller's
  ErrArg own[3];   // arguments made by a rewrite
  ObjRec objCopy;  // the object row of an Object-table rewrite
};
// Computes the form: application error numbers become DB_ERR_APPLICATION with
// %18 and %23 and the caller's list spliced in; the decimal checks become
// the stored-value codes; a not-found or exists error whose %6 is a record
// reference on the primary key becomes the object form (Object table) or the
// one-field-key form.
void DB_RaiseForm(DbRaiseForm* out, ErrorCode code, ErrArgs args);

[[noreturn]] void DB_RaiseV(ErrorCode code, ErrArgs args);
[[noreturn]] void DB_Raise(ErrorCode code, std::initializer_list<ErrArg> args = {});
[[noreturn]] void DB_RaiseCode(ErrorCode code);
// An object error for the key: not-found and exists take their object forms;
// %1 is the identity {type, id} when company and name are blank, else a copy
// of the whole key.
[[noreturn]] void DB_ObjRaiseNotFound(ErrorCode code, const ObjRec* key);

// Stores {u16 type, i16 length, bytes} into out (capacity bytes). The length
// is the type's size of the value, or `length` when the type cannot tell;
// more than capacity - 4 raises DB_ERR_TYPED_VALUE_SIZE. Returns the bytes
// written.
u32 DB_PutTypedValue(void* out, u32 capacity, TypeCode type, const void* value, i16 length);
constexpr u32 DB_TYPED_VALUE_HEADER = 4;

}  // namespace rt

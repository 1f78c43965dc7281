// db_err.cpp: the record runtime's catch list, its raise with the rewrites of
// application, decimal and record-reference errors, the reference builders
// and the typed value record.
#include "db/db_err.h"

#include <cstring>

#include "db/rec.h"
#include "db/td.h"
#include "types/dec.h"
#include "types/typ.h"

namespace rt {

// Holds the pending catch list and funnels database errors into one raise path. A caller sets the
// list, and the next operation takes it and leaves it empty. For a raise, the builders fill
// reference records that only point at the caller's data, DB_RaiseV lets DB_RaiseForm rewrite code
// and arguments, and ERR_RaiseCore raises the result. DB_PutTypedValue stands apart except that it
// reports a size problem through the same path.
CatchList DB_CatchList = {0, {}};

void DB_Catch(std::initializer_list<ErrorCode> codes) {
  // Built aside and assigned at the end, so a code that ERR_CatchAdd refuses by raising leaves the
  // previous list in place. The new list replaces the old one and does not add to it.
  CatchList fresh{0, {}};
  for (ErrorCode code : codes) {
    if (code == 0) break;
    ERR_CatchAdd(&fresh, code);
  }
  DB_CatchList = fresh;
}

void DB_CatchTake(CatchList* out) {
  *out = DB_CatchList;
  DB_CatchList.count = 0;
}

// ---- builders ------------------------------------------------------------------------

DbFieldRef* DB_FieldRefTD(DbFieldRef* out, const TD* td, u32 field, u32 extra) {
  *out = {td, nullptr, field, extra};
  return out;
}

// Takes the table from the record, so rec must not be null.
DbFieldRef* DB_FieldRefRec(DbFieldRef* out, const Rec* rec, u32 field, u32 extra) {
  *out = {rec->td, rec, field, extra};
  return out;
}

// The field list is kept by pointer, so it must live as long as the reference.
DbKeyRef* DB_KeyRefTD(DbKeyRef* out, const TD* td, const u32* fields, u32 extra) {
  *out = {td, nullptr, fields, extra};
  return out;
}

DbKeyRef* DB_KeyRefRec(DbKeyRef* out, const Rec* rec, const u32* fields, u32 extra) {
  *out = {rec->td, rec, fields, extra};
  return out;
}

DbRecRef* DB_RecRefRec(DbRecRef* out, const Rec* rec, u32 key, const void* record) {
  *out = {rec->td, rec, key, record};
  return out;
}

DbRecRef* DB_RecRefTD(DbRecRef* out, const TD* td, u32 key, const void* record) {
  *out = {td, nullptr, key, record};
  return out;
}

DbFieldValue* DB_FieldValueRef(DbFieldValue* out, const Rec* rec, const FieldDesc* field,
                               const void* value) {
  *out = {rec, field, value};
  return out;
}

// ---- raising ---------------------------------------------------------------------------

void DB_RaiseForm(DbRaiseForm* out, ErrorCode code, ErrArgs args) {
  out->code = code;
  out->args = args;

  // An application error number reaches the user as the general database
  // error carrying the number and module; the caller's arguments follow.
  if (code & DB_APP_ERROR_BIT) {
    // Code 0x00058123 has bit 15 set and becomes number 0x123 (291) of module 5.
    out->code = DB_ERR_APPLICATION;
    out->own[0] = ArgInt(DB_ARG_APP_NUMBER, code & 0x7FFF);
    out->own[1] = ArgInt(DB_ARG_APP_MODULE, (code >> 16) & 0xFF);
    out->own[2] = ArgSplice(args);
    // The arguments now point into the form itself, so the form must stay where it is until the
    // raise is done.
    out->args = ErrArgs(out->own, 3);
    return;
  }

  switch (code) {
    case DEC_ERR_BAD_DIGIT:
      out->code = DB_ERR_STORED_BAD_DIGIT;
      break;
    case DEC_ERR_NOT_NORMALISED:
      out->code = DB_ERR_STORED_NOT_NORMALISED;
      break;
    case DEC_ERR_ZERO_EXPONENT:
      out->code = DB_ERR_STORED_ZERO_EXPONENT;
      break;
    default:
      break;
  }

  // A record reference on the primary key names the record better than the
  // plain code does.
  const ErrArg* a = ERR_FindArg(args, DB_ARG_KEY);
  // From here on a missing or unsuitable reference simply leaves the code and arguments as set
  // above.
  if (!a || a->type != DB_TYPE_RECREF || !a->ptr) return;
  const DbRecRef* ref = static_cast<const DbRecRef*>(a->ptr);
  if (!ref->td || ref->key != 0) return;
  if (ref->td->obj.id == DB_TABLE_OBJECT) {
    // Other codes on the Object table, a rename conflict among them, keep their plain form.
    if (out->code != DB_ERR_NOT_FOUND && out->code != DB_ERR_EXISTS) return;
    if (!ref->record) return;
    out->code = out->code == DB_ERR_NOT_FOUND ? DB_ERR_NOT_FOUND_REC : DB_ERR_EXISTS_REC;
    // The row is copied because %1 must point to storage of the form. The new list holds this one
    // argument and replaces the caller's whole list.
    std::memcpy(&out->objCopy, ref->record, sizeof(ObjRec));
    out->own[0] = DB_ArgObjRec(DB_ARG_TABLE, &out->objCopy);
    out->args = ErrArgs(out->own, 1);
    return;
  }
  // The one-field forms do not fit a key of several fields. Below only the code changes; the
  // caller's arguments, with the reference in %6, stay.
  if (DB_TDPrimaryKeyFieldCount(ref->td) != 1) return;
  switch (out->code) {
    case DB_ERR_NOT_FOUND:
      out->code = DB_ERR_NOT_FOUND_KEY1;
      break;
    case DB_ERR_EXISTS:
      out->code = DB_ERR_EXISTS_KEY1;
      break;
    case DB_ERR_RENAME_EXISTS:
      out->code = DB_ERR_RENAME_EXISTS_KEY1;
      break;
    default:
      break;
  }
}

[[noreturn]] void DB_RaiseV(ErrorCode code, ErrArgs args) {
  // Lives in this frame during ERR_RaiseCore, which may be handed arguments that point into it.
  DbRaiseForm form;
  DB_RaiseForm(&form, code, args);
  ERR_RaiseCore(form.code, form.args);
}

[[noreturn]] void DB_Raise(ErrorCode code, std::initializer_list<ErrArg> args) {
  DB_RaiseV(code, ErrArgs(args.begin(), args.size()));
}

[[noreturn]] void DB_RaiseCode(ErrorCode code) { DB_RaiseV(code, {}); }

// Picks the object codes itself: its arguments carry no %6, so DB_RaiseForm would leave the plain
// codes alone.
[[noreturn]] void DB_ObjRaiseNotFound(ErrorCode code, const ObjRec* key) {
  if (code == DB_ERR_NOT_FOUND)
    code = DB_ERR_NOT_FOUND_REC;
  else if (code == DB_ERR_EXISTS)
    code = DB_ERR_EXISTS_REC;
  if (!key->company[0] && !key->name[0]) {
    DbObjId id{key->type, key->id};
    DB_Raise(code, {DB_ArgObjId(DB_ARG_TABLE, &id)});
  }
  ObjRec copy;
  std::memcpy(&copy, key, sizeof copy);
  DB_Raise(code, {DB_ArgObjRec(DB_ARG_TABLE, &copy)});
}

u32 DB_PutTypedValue(void* out, u32 capacity, TypeCode type, const void* value, i16 length) {
  i32 n = TYP_ValueSize(type, value);
  // A negative size means the type cannot tell; if length is negative too, the check below raises.
  if (n < 0) n = length;
  // Signed, so a capacity below the header gives negative room (2 gives -2) and even an empty
  // value is refused.
  const i64 room = static_cast<i64>(capacity) - DB_TYPED_VALUE_HEADER;
  // The last test keeps the length within the i16 that stores it. A 4-byte value needs capacity 8;
  // with 7 the room is 3 and it raises.
  if (n < 0 || n > room || n > 0x7FFF) {
    DB_Raise(DB_ERR_TYPED_VALUE_SIZE, {ArgInt(DB_ARG_LIMIT, room), ArgInt(DB_ARG_NUMBER, n),
                                       ArgValue(DB_ARG_VALUE, type, value)});
  }
  u8* p = static_cast<u8*>(out);
  const u16 t = type;
  const i16 len = static_cast<i16>(n);
  // Copied bytewise, so out needs no alignment.
  std::memcpy(p, &t, 2);
  std::memcpy(p + 2, &len, 2);
  if (n) std::memcpy(p + 4, value, static_cast<size_t>(n));
  return DB_TYPED_VALUE_HEADER + static_cast<u32>(n);
}

}  // namespace rt

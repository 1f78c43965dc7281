// td_compile.cpp: validation of a template and its compile into the record
// layout: field order and offsets, key flags, the key data lists (segment
// lists, extended key field lists, primary-key position lists) and sizes.
//
// Validation works on a clone of the template and raises at the first fault,
// noting the culprit first. Every raise happens before the clone is handed
// out; the clone belongs to the current owner and goes with it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "db/db_err.h"
#include "db/field.h"
#include "db/rec.h"
#include "db/td.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "types/cht.h"
#include "rt/byteorder.h"

namespace rt {

namespace {

// Four bytes is the size at or below which step 8 of DB_TDFromTemplate treats a property list as
// having no entries. Step 11 gives the key it makes this list, then sets the key fields on it.
const u8 kEmptyList[4] = {0, 0, 0, 0};
// DB_TDCompile increments this before use, so the first compiled TD gets serial 1. A number is
// spent even when the compile returns early for lack of normal fields.
u64 g_serial = 0;

// Key data arrays: flat, 4-byte slots, growth 200.
const uptr kKeyData[] = {0, 4, 200, DA_DESC_END};

// Makes `owner` the owner of the innermost frame while `work` runs, so that the arrays created or
// unshared in it belong to the TD and go with it rather than with the caller's owner.
template <class F>
void underOwner(void* owner, F&& work) {
  OwnerFrame frame;
  EXC_PushFrame(&frame, owner);
  work();
  EXC_PopFrame(&frame);
}

// The numbers of a field-number list property (none when it is absent).
std::vector<u32> listOf(const u8* props, TypeCode prop) {
  std::vector<u32> out;
  DB_PropFieldList(props, prop, &out);
  return out;
}

// Tests presence alone. An absent property is false here, while propInt gives its type's default,
// so the two can't stand in for each other.
bool hasProp(const u8* props, TypeCode prop) { return TAG_Find(props, prop) != nullptr; }

i32 propInt(const u8* props, TypeCode prop) { return DB_PropGetInt(props, prop); }

// Notes the field, then raises with %1 the TD and %2 the field.
[[noreturn]] void raiseField(ErrorCode code, const TD* td, const FieldDesc* f, TDErrorNote* note,
                             std::initializer_list<ErrArg> more = {}) {
  DB_ErrNote(note, DB_NOTE_FIELD, f->number);
  ErrArg args[6];
  u32 n = 0;
  args[n++] = DB_ArgTD(DB_ARG_TABLE, td);
  args[n++] = DB_ArgFieldDesc(DB_ARG_FIELD, f);
  // The table and the field take two of the six places. At most four extra arguments follow, and
  // further ones are dropped.
  for (const ErrArg& a : more)
    if (n < 6) args[n++] = a;
  DB_RaiseV(code, ErrArgs(args, n));
}

[[noreturn]] void raiseNumbers(ErrorCode code, const TD* td, i64 value, i64 limit) {
  DB_Raise(code,
           {DB_ArgTD(DB_ARG_TABLE, td), ArgInt(DB_ARG_NUMBER, value), ArgInt(DB_ARG_LIMIT, limit)});
}

// Notes the key, then raises with %6 the key reference over `fields`
// (0-terminated).
[[noreturn]] void raiseKey(ErrorCode code, const TD* td, const u32* fields, TDErrorNote* note,
                           u32 key, std::initializer_list<ErrArg> more = {}) {
  DB_ErrNote(note, DB_NOTE_KEY, key);
  DbKeyRef ref;
  DB_KeyRefTD(&ref, td, fields, 0);
  ErrArg args[6];
  u32 n = 0;
  args[n++] = DB_ArgTD(DB_ARG_TABLE, td);
  args[n++] = DB_ArgKeyRef(DB_ARG_KEY, &ref);
  for (const ErrArg& a : more)
    if (n < 6) args[n++] = a;
  DB_RaiseV(code, ErrArgs(args, n));
}

// Takes a copy, so the caller's list stays as it was. DB_TDCheckKeyFields and the key references
// walk a list until they meet 0, and the real count is therefore size() - 1.
std::vector<u32> terminated(std::vector<u32> v) {
  v.push_back(0);
  return v;
}

// ---- field array edits (template state: the container holds everything) ------------

struct FieldItem {
  FieldDesc d;
  std::vector<u8> props;
};

// Copies the fixed part and the property bytes of the slots into vectors and leaves the TD as it
// is. The copies stay valid while putFields deletes the elements they came from.
std::vector<FieldItem> takeFields(TD* td) {
  std::vector<FieldItem> items;
  VArray* va = DB_TDFields(td);
  const u32 n = VA_Count(va);
  items.reserve(n);
  for (u32 i = 0; i < n; i++) {
    FieldItem it;
    std::memcpy(&it.d, VA_Slot(va, i), sizeof it.d);
    const u32 len = VA_DataLen(va, i);
    const u8* p = VA_Data(va, i);
    if (p) it.props.assign(p, p + len);
    items.push_back(std::move(it));
  }
  return items;
}

void putFields(TD* td, const std::vector<FieldItem>& items) {
  DynArray* fa = DB_TDFieldArrayDesc(td);
  // Deletes from the last slot down, so the indexes still to be deleted don't shift. The count is
  // read once, before the first deletion.
  for (u32 n = VA_Count(DB_TDFields(td)); n > 0; n--) DA_Delete(DB_TDFieldArrayDesc(td), n - 1);
  (void)fa;
  for (u32 i = 0; i < items.size(); i++) {
    const FieldItem& it = items[i];
    DA_Insert(DB_TDFieldArrayDesc(td), i, &it.d, it.props.empty() ? nullptr : it.props.data(),
              static_cast<u32>(it.props.size()));
  }
}

// Counts slots, not fields: after step 10 of DB_TDFromTemplate the sentinel with number 0 is
// included.
u32 fieldCount(const TD* td) { return DB_TDFieldSlots(td); }

// The size a field takes in the record (not rounded) and whether the type has
// a fixed size; raises the length errors of a Text or Code field.
i32 fieldSize(TD* td, u32 index, TDErrorNote* note) {
  FieldDesc* f = DB_TDFieldAt(td, index);
  const i32 fixed = TYP_ValueSize(f->type, nullptr);
  if (fixed != -1) {
    // A fixed-size type has no use for a length, so the property is dropped. This edits the field
    // array, and a pointer into it has to be looked up again afterwards, as checkField does too.
    if (hasProp(DB_FieldProps(f), DB_PROP_LENGTH)) {
      DA_RemoveTag(DB_TDFieldArrayDesc(td), index, DB_PROP_LENGTH);
      f = DB_TDFieldAt(td, index);
    }
    return fixed;
  }
  const u8* e = TAG_Find(DB_FieldProps(f), DB_PROP_LENGTH);
  // An entry shorter than four bytes counts as missing, because the copy below reads four.
  if (!e || TAG_DataLen(e) < 4) raiseField(DB_ERR_NO_LENGTH, td, f, note);
  i32 length;
  std::memcpy(&length, TAG_EntryData(e), 4);
  if (length < 1)
    raiseField(DB_ERR_LENGTH_SMALL, td, f, note,
               {ArgInt(DB_ARG_NUMBER, length), ArgInt(DB_ARG_LIMIT, 1)});
  if (length > DB_MAX_TEXT_LENGTH)
    raiseField(DB_ERR_LENGTH_LARGE, td, f, note,
               {ArgInt(DB_ARG_NUMBER, length), ArgInt(DB_ARG_LIMIT, DB_MAX_TEXT_LENGTH)});
  // The text kind is added to the length as extra bytes. If it is 1, a length of 20 gives 21,
  // which checkField then rounds up to 24.
  return static_cast<i32>(TYP_TextKind(f->type)) + length;
}

// The checks of one field in number order (step 6 of the validation).
void checkField(TD* td, u32 index, u32 previousNumber, TDErrorNote* note) {
  FieldDesc* f = DB_TDFieldAt(td, index);
  if (f->number < 1 || f->number > DB_MAX_FIELD_NUMBER)
    raiseField(DB_ERR_FIELD_NUMBER, td, f, note);
  // The fields come sorted by number, so a duplicate is next to its twin and comparing with the
  // previous number is enough. Index 0 has no predecessor and is left out.
  if (index > 0 && f->number == previousNumber) raiseField(DB_ERR_FIELD_TWICE, td, f, note);
  if (f->type == 0) raiseField(DB_ERR_FIELD_NO_TYPE, td, f, note);

  const i32 size = fieldSize(td, index, note);
  f = DB_TDFieldAt(td, index);
  // For now `offset` holds the rounded size of the field, not its place. Step 12 of
  // DB_TDFromTemplate turns these sizes into offsets, so nothing in between may read the value as
  // a position.
  f->offset = static_cast<i16>(RT_Round4(static_cast<u32>(size)));

  const u8* props = DB_FieldProps(f);
  const u8* nameEntry = TAG_Find(props, DB_PROP_FIELDNAME);
  const u32 room = nameEntry ? TAG_DataLen(nameEntry) : 0;
  const char* name = nameEntry ? reinterpret_cast<const char*>(TAG_EntryData(nameEntry)) : "";
  // The search for the end stays within the entry. A name without a terminator gives length ==
  // room and is refused below with the same error as one that is too long.
  const u32 length = static_cast<u32>(strnlen(name, room));
  if (!length) raiseField(DB_ERR_NO_NAME, td, f, note);
  if (length > DB_MAX_NAME || length == room)
    raiseField(DB_ERR_NAME_LONG, td, f, note,
               {ArgInt(DB_ARG_NUMBER, length), ArgInt(DB_ARG_LIMIT, DB_MAX_NAME)});
  for (u32 i = 0; i < length; i++) {
    const u8 c = static_cast<u8>(name[i]);
    if (c < 0x20 || c == 0x22 || c == 0xFF) raiseField(DB_ERR_NAME_CHARACTER, td, f, note);
  }
  if (f->type == TYP_OPTION && !hasProp(props, DB_PROP_OPTIONSTRING)) {
    DB_ErrNote(note, DB_NOTE_PROPERTY, DB_PROP_OPTIONSTRING);
    raiseField(DB_ERR_NO_OPTIONS, td, f, note);
  }
  if (hasProp(props, DB_PROP_CALCFORMULA) && (f->flags & DB_FIELD_CLASS_MASK) != DB_CLASS_FLOWFIELD)
    raiseField(DB_ERR_FORMULA_CLASS, td, f, note);
  if (const u8* init = TAG_Find(props, DB_PROP_INITVALUE)) {
    // Both stay 0 when the entry is too short for its four-byte head. Type 0 was refused above, so
    // such an entry fails the type comparison.
    u16 type = 0, initLength = 0;
    if (TAG_DataLen(init) >= 4) {
      std::memcpy(&type, TAG_EntryData(init), 2);
      std::memcpy(&initLength, TAG_EntryData(init) + 2, 2);
    }
    // The property has to be noted before either raise, hence the joined condition. The value must
    // fit the unrounded field size and lie within its entry: a value length of 4 needs an entry of
    // at least 8 bytes.
    if (type != f->type || initLength > size || initLength + 4u > TAG_DataLen(init))
      DB_ErrNote(note, DB_NOTE_PROPERTY, DB_PROP_INITVALUE);
    if (type != f->type) raiseField(DB_ERR_INIT_TYPE, td, f, note);
    if (initLength > size || initLength + 4u > TAG_DataLen(init))
      raiseField(DB_ERR_INIT_LENGTH, td, f, note);
  }
}

// ---- key data lists -----------------------------------------------------------------

struct SegmentList {
  std::vector<i16> words{0};  // total first; entries {length, offset}
  u32 entries = 0;
  u32 limit;
  explicit SegmentList(u32 maxEntries) : limit(maxEntries) {}
  void add(i32 length, i32 offset) {
    if (length <= 0) return;
    const size_t n = words.size();
    // The last entry's offset plus its length is where it ends. A field that starts right there
    // extends it, which uses no new entry and so works even when the limit is reached.
    if (entries && words[n - 1] + words[n - 2] == offset) {
      words[n - 2] = static_cast<i16>(words[n - 2] + length);
    } else {
      if (entries == limit) ERR_Raise(DB_ERR_SEGMENTS_MANY);
      words.push_back(static_cast<i16>(length));
      words.push_back(static_cast<i16>(offset));
      entries++;
    }
    words[0] = static_cast<i16>(words[0] + length);
  }
  // Terminates a copy with a 0 word, so the list itself could still grow. An empty list becomes
  // two zero words, four bytes, which differs from the zero-length element stored for a disabled
  // key.
  std::vector<u8> bytes() const {
    std::vector<i16> w = words;
    w.push_back(0);
    std::vector<u8> b(w.size() * 2);
    std::memcpy(b.data(), w.data(), b.size());
    return b;
  }
};

// A field's stored size and offset by number; size 0 when missing and caught.
const FieldDesc* fieldOf(const TD* td, u32 number, const DbTakenCatch& caught) {
  if (const FieldDesc* f = DB_TDField(td, number, 0)) return f;
  if (caught.holds(DB_ERR_NO_FIELD)) return nullptr;
  DbFieldRef ref;
  DB_FieldRefTD(&ref, td, number, 0);
  DB_Raise(DB_ERR_NO_FIELD, {DB_ArgTD(DB_ARG_TABLE, td), DB_ArgFieldRef(DB_ARG_FIELD, &ref)});
}

void putElement(DynArray* da, u32 index, const std::vector<u8>& bytes) {
  DA_Insert(da, index, nullptr, bytes.empty() ? nullptr : bytes.data(),
            static_cast<u32>(bytes.size()));
}

// Overwrites the whole flag word from the enabled property or its default, so a flag set earlier
// doesn't survive.
void setKeyFlags(TD* td) {
  const u32 keys = DB_TDKeyCount(td);
  for (u32 k = 0; k < keys; k++) {
    KeyDesc* kd = DB_TDKeyAt(td, k);
    kd->flags = propInt(DB_KeyProps(kd), DB_PROP_KEYENABLED) ? 0 : DB_KEY_DISABLED;
  }
}

// The order of fields in a compiled TD.
struct FieldOrder {
  const std::vector<u32>* primary;
  // Fields outside the primary key share one rank behind it and are then ordered by number. With
  // primary {3, 1}, field 3 ranks 0, field 1 ranks 1 and the others rank 2.
  i64 rank(u32 number) const {
    for (size_t i = 0; i < primary->size(); i++)
      if ((*primary)[i] == number) return static_cast<i64>(i);
    return static_cast<i64>(primary->size());
  }
  bool operator()(const FieldItem& a, const FieldItem& b) const {
    const u32 fa = a.d.flags, fb = b.d.flags;
    // Enabled fields come first, and among them the normal ones. DB_TDCompile depends on this,
    // since it uses enabledCount and normalCount as slot indexes.
    if ((fa & DB_FIELD_ENABLED) != (fb & DB_FIELD_ENABLED)) return fa & DB_FIELD_ENABLED;
    // Normal fields, then FlowFields, then FlowFilters.
    if ((fa & DB_FIELD_FLOWFILTER) != (fb & DB_FIELD_FLOWFILTER))
      return !(fa & DB_FIELD_FLOWFILTER);
    if ((fa & DB_FIELD_FLOWFIELD) != (fb & DB_FIELD_FLOWFIELD)) return !(fa & DB_FIELD_FLOWFIELD);
    const i64 ra = rank(a.d.number), rb = rank(b.d.number);
    if (ra != rb) return ra < rb;
    return a.d.number < b.d.number;
  }
};

}  // namespace

// ---- error note ------------------------------------------------------------------------

void DB_ErrNoteInit(TDErrorNote* note) {
  if (note) note->kinds = 0;
}

void DB_ErrNote(TDErrorNote* note, u32 kind, u32 value) {
  if (!note) return;
  // Kinds add up, so a note can name both a field and its property. A kind without a case below,
  // such as DB_NOTE_TABLE, sets its bit and ignores `value`.
  note->kinds |= kind;
  switch (kind) {
    case DB_NOTE_VALUE:
      note->value = value;
      break;
    case DB_NOTE_FIELD:
      note->field = value;
      break;
    case DB_NOTE_KEY:
      note->key = value;
      break;
    case DB_NOTE_PROPERTY:
      note->property = static_cast<u16>(value);
      break;
    default:
      break;
  }
}

// ---- flags and views ---------------------------------------------------------------------

i32 DB_PropGetInt(const void* props, TypeCode prop) {
  if (const u8* e = TAG_Find(props, prop)) {
    // An entry shorter than four bytes leaves the remaining bytes zero, and a longer one is read
    // for its first four.
    u8 v[4] = {0, 0, 0, 0};
    std::memcpy(v, TAG_EntryData(e), std::min<u32>(4, TAG_DataLen(e)));
    i32 r;
    std::memcpy(&r, v, 4);
    return r;
  }
  u8 buf[16] = {};
  // An absent property takes the default of its type. Failure to get one is raised, so a caller
  // can't mistake it for a zero value.
  const ErrorCode rc = TYP_GetDefault(buf, sizeof buf, prop);
  if (rc) DB_RaiseCode(rc);
  i32 r;
  std::memcpy(&r, buf, 4);
  return r;
}

// The views are taken once from the container as it stands, so edits to the container have to be
// finished before this call. The template state is restored at the end.
void DB_TDRefreshViews(TD* td) {
  const u32 saved = td->isTemplate;
  td->isTemplate = 1;  // read through the container
  td->fieldView = DB_TDFields(td);
  td->keyView = DB_TDKeys(td);
  td->propView = DB_TDTableProps(td);
  td->isTemplate = saved;
}

// Recomputes the counts and flags from the properties alone. An enabled FlowField or FlowFilter
// raises enabledCount but not normalCount, and a disabled field raises neither.
void DB_TDFieldFlags(TD* td) {
  td->normalCount = 0;
  td->enabledCount = 0;
  td->hasBlob = 0;
  const u32 n = fieldCount(td);
  for (u32 i = 0; i < n; i++) {
    FieldDesc* f = DB_TDFieldAt(td, i);
    // Skips the sentinel, which must not enter the counts: they are used as indexes of the slot
    // after the last counted field.
    if (!f->number) continue;
    const u8* p = DB_FieldProps(f);
    u32 flags = static_cast<u32>(propInt(p, DB_PROP_FIELDCLASS)) & DB_FIELD_CLASS_MASK;
    if (hasProp(p, DB_PROP_OPTIONSTRING)) flags |= DB_FIELD_HAS_OPTIONS;
    if (hasProp(p, DB_PROP_INITVALUE) || hasProp(p, DB_PROP_136C)) flags |= DB_FIELD_HAS_INIT;
    if (hasProp(p, DB_PROP_1348) || hasProp(p, DB_PROP_136D)) flags |= DB_FIELD_HAS_1348;
    if (hasProp(p, DB_PROP_NUMERICCODE)) flags |= DB_FIELD_HAS_286E;
    if (hasProp(p, DB_PROP_TABLERELATION) || hasProp(p, DB_PROP_1355)) {
      flags |= DB_FIELD_HAS_RELATION;
      if (propInt(p, DB_PROP_RELATION_1369)) flags |= DB_FIELD_RELATION_1369;
      if (propInt(p, DB_PROP_RELATION_136A)) flags |= DB_FIELD_RELATION_136A;
    }
    if (propInt(p, DB_PROP_ENABLED)) {
      flags |= DB_FIELD_ENABLED;
      td->enabledCount++;
      if ((flags & DB_FIELD_CLASS_MASK) == DB_CLASS_NORMAL) {
        flags |= DB_FIELD_ENABLED_NORMAL;
        td->normalCount++;
      }
      if (f->type == TYP_VALUEREF) td->hasBlob = 1;
    }
    // The word is replaced as a whole, so bits from an earlier run vanish when their property is
    // gone.
    f->flags = flags;
  }
}

// Checks a 0-terminated list of key fields (mode 0) or sum fields (any other mode), and an empty
// list passes. It reads the field flags, so DB_TDFieldFlags must have run before.
void DB_TDCheckKeyFields(TD* td, const u32* fields, u32 mode, TDErrorNote* note, u32 key) {
  static const ErrorCode codes[][6] = {
      {DB_ERR_KEYFIELD_MISSING, DB_ERR_KEYFIELD_DISABLED, DB_ERR_KEYFIELD_FLOWFIELD,
       DB_ERR_KEYFIELD_FLOWFILTER, DB_ERR_KEYFIELD_BLOB, DB_ERR_KEYFIELD_TWICE},
      {DB_ERR_SUMFIELD_MISSING, DB_ERR_SUMFIELD_DISABLED, DB_ERR_SUMFIELD_FLOWFIELD,
       DB_ERR_SUMFIELD_FLOWFILTER, DB_ERR_SUMFIELD_BLOB, DB_ERR_SUMFIELD_TWICE}};
  const ErrorCode* c = codes[mode ? 1 : 0];
  for (const u32* p = fields; *p; p++) {
    const FieldDesc* f = nullptr;
    for (u32 i = 0, n = fieldCount(td); i < n && !f; i++)
      if (DB_TDFieldAt(td, i)->number == *p) f = DB_TDFieldAt(td, i);
    if (!f) {
      DbFieldRef ref;
      DB_FieldRefTD(&ref, td, *p, 0);
      raiseKey(c[0], td, fields, note, key, {DB_ArgFieldRef(DB_ARG_FIELD, &ref)});
    }
    if (!(f->flags & DB_FIELD_ENABLED)) raiseKey(c[1], td, fields, note, key);
    if (f->flags & DB_FIELD_FLOWFIELD) raiseKey(c[2], td, fields, note, key);
    if (f->flags & DB_FIELD_FLOWFILTER) raiseKey(c[3], td, fields, note, key);
    if (f->type == TYP_VALUEREF) raiseKey(c[4], td, fields, note, key);
    if (mode && f->type != TYP_DECIMAL) raiseKey(DB_ERR_SUMFIELD_TYPE, td, fields, note, key);
    // Compares with later entries only, so a pair is tested once: in {3, 5, 3} the first 3 meets
    // the last one and raises.
    for (const u32* q = p + 1; *q; q++)
      if (*q == *p) raiseKey(c[5], td, fields, note, key);
  }
}

// Expects the fields in record order with final offsets and the sentinel last, as steps 10 to 12
// of DB_TDFromTemplate leave them. A TD without enabled normal fields gets its flags and serial,
// but no sizes or key data.
void DB_TDCompile(TD* td) {
  DB_TDRefreshViews(td);
  td->isTemplate = 1;  // the readers below go through the container while building
  DB_TDFieldFlags(td);
  setKeyFlags(td);
  td->isTemplate = 0;
  td->serial = ++g_serial;
  td->layoutPartner = 0;
  if (td->normalCount == 0) return;

  const u32 slots = fieldCount(td);
  // Both counts are used as slot indexes just below. With the sentinel present they stay under the
  // slot count even when all fields are enabled and normal.
  if (td->enabledCount >= slots || td->normalCount >= slots) ERR_Raise(DB_ERR_SEGMENTS_MANY);
  // The offset of the slot after a group is the group's total size. With offsets 0, 4, 12, 24, two
  // normal fields and one enabled FlowField, storedSize is 12 and the record size is worked out
  // from 24.
  td->recordSize = DB_RecSizeFor(DB_TDFieldAt(td, td->enabledCount)->offset);
  td->storedSize = DB_TDFieldAt(td, td->normalCount)->offset;
  static const i32 special[] = {2000000002, 2000000003, 2000000005, 2000000053, 2000000054};
  td->specialSystem =
      std::find(std::begin(special), std::end(special), td->obj.id) != std::end(special);
  td->tableContext = propInt(DB_TDProps(td), DB_PROP_TABLECONTEXT);

  // The key data arrays, made again from the key properties.
  if (td->keySegments.flags & DA_INITIALISED) DA_Destroy(&td->keySegments);
  if (td->keyFieldLists.flags & DA_INITIALISED) DA_Destroy(&td->keyFieldLists);
  underOwner(td, [&] {
    DA_Create(&td->keySegments, kKeyData);
    DA_Create(&td->keyFieldLists, kKeyData);
  });
  DbTakenCatch caught;
  const u32 keys = DB_TDKeyCount(td);
  const std::vector<u32> primary = DB_TDExtendedKeyFields(td, 0);
  for (u32 k = 0; k < keys; k++) {
    const KeyDesc* kd = DB_TDKeyAt(td, k);
    std::vector<u8> segments, sums, extendedEntry, positions;
    // A disabled key still gets its four elements, all empty, so the elements of key k stay at 2k
    // and 2k + 1 in both arrays.
    if (!(kd->flags & DB_KEY_DISABLED)) {
      const u8* props = DB_KeyProps(kd);
      const std::vector<u32> extended = DB_TDExtendedKeyFields(td, k);
      SegmentList seg(DB_MAX_SEGMENTS), sum(DB_MAX_SEGMENTS), pos(DB_MAX_POSITIONS);
      for (u32 number : extended) {
        const FieldDesc* f = fieldOf(td, number, caught);
        if (f) seg.add(DB_FieldSize(f), f->offset);
      }
      if (k > 0) {
        // Finds where the primary-key fields lie within this key's value, not within the record.
        // With primary {1, 2} of sizes 4 and 8, and an extended list {5, 2, 1} where field 5 takes
        // 12, field 1 is at 20 and field 2 at 12.
        for (u32 p : primary) {
          i32 at = 0;
          for (u32 number : extended) {
            if (number == p) break;
            const FieldDesc* f = fieldOf(td, number, caught);
            at += f ? DB_FieldSize(f) : 0;
          }
          const FieldDesc* f = fieldOf(td, p, caught);
          const i32 size = f ? DB_FieldSize(f) : 0;
          // Checked by hand because these entries bypass SegmentList::add. A missing field that is
          // caught still takes an entry, of size 0, so the list keeps one entry per primary field.
          if (pos.entries == pos.limit) ERR_Raise(DB_ERR_SEGMENTS_MANY);
          // Positions are listed one by one, never merged.
          pos.words.push_back(static_cast<i16>(size));
          pos.words.push_back(static_cast<i16>(at));
          pos.words[0] = static_cast<i16>(pos.words[0] + size);
          pos.entries++;
        }
        positions = pos.bytes();
      }
      for (u32 number : listOf(props, DB_PROP_SUMINDEXFIELDS)) {
        const FieldDesc* f = fieldOf(td, number, caught);
        if (f) sum.add(DB_FieldSize(f), f->offset);
      }
      segments = seg.bytes();
      sums = sum.bytes();
      const std::vector<u32> list = terminated(extended);
      const u32 dataLen = static_cast<u32>(list.size() * 4);
      // The element is a two-byte id, a two-byte data length and the 0-terminated numbers. A list
      // {5, 2, 1} has 16 bytes of data and makes an element of 20.
      extendedEntry.assign(4 + dataLen, 0);
      const u16 id = 1, sizeField = static_cast<u16>(dataLen);
      std::memcpy(extendedEntry.data(), &id, 2);
      std::memcpy(extendedEntry.data() + 2, &sizeField, 2);
      std::memcpy(extendedEntry.data() + 4, list.data(), dataLen);
    }
    putElement(&td->keySegments, 2 * k, segments);
    putElement(&td->keySegments, 2 * k + 1, sums);
    putElement(&td->keyFieldLists, 2 * k, extendedEntry);
    putElement(&td->keyFieldLists, 2 * k + 1, positions);
  }
  DA_Pack(&td->keySegments, nullptr);
  DA_Pack(&td->keyFieldLists, nullptr);
  // The first word of a segment element is its total length. An element without data, as a
  // disabled key has, gives 0.
  auto total = [&](u32 element) -> i32 {
    const u8* p = VA_Data(static_cast<VArray*>(td->keySegments.block), element);
    if (!p) return 0;
    i16 t;
    std::memcpy(&t, p, 2);
    return t;
  };
  td->pkLength = keys ? total(0) : 0;
  td->pkSumLength = keys ? total(1) : 0;
}

// The order of the steps matters: sorting makes duplicates neighbours, the flags must exist before
// keys are checked, and the sizes kept in `offset` are summed only once the record order is final.
// `tpl` itself isn't edited.
TD* DB_TDFromTemplate(const TD* tpl, TDErrorNote* note) {
  DB_ErrNoteInit(note);
  // 1. A clone with its own element blocks; the key data is made again.
  TD* td = static_cast<TD*>(MEM_Clone(const_cast<TD*>(tpl)));
  // The clone carries copies of the template's array descriptors. Zeroing them clears
  // DA_INITIALISED, so DB_TDCompile creates new arrays without first destroying the ones the
  // copies refer to.
  std::memset(&td->keySegments, 0, sizeof td->keySegments);
  std::memset(&td->keyFieldLists, 0, sizeof td->keyFieldLists);
  underOwner(td, [&] { DA_Unshare(&td->container); });
  td->isTemplate = 1;
  // The copied views were taken from the template's container, not from the clone's. DB_TDCompile
  // sets them again.
  td->fieldView = nullptr;
  td->keyView = nullptr;
  td->propView = nullptr;

  // 2. Fields at all.
  if (fieldCount(td) == 0) {
    DB_ErrNote(note, DB_NOTE_TABLE, 0);
    DB_Raise(DB_ERR_NO_FIELDS, {DB_ArgTD(DB_ARG_TABLE, td)});
  }
  // 3. By number.
  {
    std::vector<FieldItem> items = takeFields(td);
    std::stable_sort(items.begin(), items.end(), [](const FieldItem& a, const FieldItem& b) {
      return a.d.number < b.d.number;
    });
    putFields(td, items);
  }
  // After the sort a field numbered 0 is in the first slot, so this one test covers the table.
  if (DB_TDFieldAt(td, 0)->number == 0)
    raiseField(DB_ERR_FIELD_NUMBER_ZERO, td, DB_TDFieldAt(td, 0), note);
  // 4. Flags and counts.
  DB_TDFieldFlags(td);
  if (td->normalCount == 0) {
    DB_ErrNote(note, DB_NOTE_TABLE, 0);
    DB_Raise(DB_ERR_NO_FIELDS, {DB_ArgTD(DB_ARG_TABLE, td)});
  }
  // 5. Key flags.
  setKeyFlags(td);
  // 6. Each field.
  std::vector<i32> sizes;
  for (u32 i = 0, previous = 0, n = fieldCount(td); i < n; i++) {
    checkField(td, i, previous, note);
    previous = DB_TDFieldAt(td, i)->number;
  }
  // 7. Names that compare equal.
  {
    // Sorts indexes, so the fields stay in number order. Equal names become neighbours and the
    // stable sort keeps the lower number first: if fields 3 and 7 have equal names, 7 is reported.
    std::vector<u32> order(fieldCount(td));
    for (u32 i = 0; i < order.size(); i++) order[i] = i;
    auto nameOf = [&](u32 i) { return DB_FieldName(DB_TDFieldAt(td, i)); };
    std::stable_sort(order.begin(), order.end(), [&](u32 a, u32 b) {
      return CHT_CompareText(nameOf(a), nameOf(b), CHT_UPPER) < 0;
    });
    for (u32 i = 1; i < order.size(); i++) {
      if (CHT_CompareText(nameOf(order[i - 1]), nameOf(order[i]), CHT_UPPER) == 0) {
        raiseField(DB_ERR_NAME_TWICE, td, DB_TDFieldAt(td, order[i]), note);
      }
    }
  }
  // 8. Keys.
  for (u32 k = 0; k < DB_TDKeyCount(td);) {
    const u8* props = DB_KeyProps(DB_TDKeyAt(td, k));
    if (TAG_Size(props) <= 4 || VA_DataLen(DB_TDKeys(td), k) < 4) {
      DA_Delete(DB_TDKeyArrayDesc(td), k);
      continue;
    }
    if (hasProp(props, DB_PROP_SUMINDEXFIELDS) && listOf(props, DB_PROP_SUMINDEXFIELDS).empty()) {
      DA_RemoveTag(DB_TDKeyArrayDesc(td), k, DB_PROP_SUMINDEXFIELDS);
      continue;
    }
    if (hasProp(props, DB_PROP_KEYFIELDS) && listOf(props, DB_PROP_KEYFIELDS).empty()) {
      DA_RemoveTag(DB_TDKeyArrayDesc(td), k, DB_PROP_KEYFIELDS);
      continue;
    }
    const KeyDesc* kd = DB_TDKeyAt(td, k);
    if (!(kd->flags & DB_KEY_DISABLED)) {
      if (!hasProp(props, DB_PROP_KEYFIELDS)) {
        DB_ErrNote(note, DB_NOTE_KEY, k);
        DB_Raise(DB_ERR_NO_KEY_FIELDS, {DB_ArgTD(DB_ARG_TABLE, td), ArgInt(DB_ARG_NUMBER, k)});
      }
      const std::vector<u32> keyFields = terminated(listOf(props, DB_PROP_KEYFIELDS));
      DB_TDCheckKeyFields(td, keyFields.data(), 0, note, k);
      props = DB_KeyProps(DB_TDKeyAt(td, k));
      // Only an explicit zero on the first key is refused. When the property is absent its default
      // isn't consulted.
      if (k == 0 && hasProp(props, DB_PROP_1373) && !propInt(props, DB_PROP_1373)) {
        DB_ErrNote(note, DB_NOTE_KEY, 0);
        const u16 id = DB_PROP_1373;
        const u32 one = 1;
        DB_Raise(DB_ERR_KEY_1373,
                 {DB_ArgTD(DB_ARG_TABLE, td), ArgValue(DB_ARG_PROPERTY, TYP_TYPECODE, &id),
                  ArgValue(DB_ARG_VALUE, TYP_BOOLEAN, &one)});
      }
      const std::vector<u32> sumFields = terminated(listOf(props, DB_PROP_SUMINDEXFIELDS));
      if (sumFields.size() - 1 > DB_MAX_KEY_FIELDS) {
        raiseKey(DB_ERR_SUM_FIELDS_MANY, td, sumFields.data(), note, k,
                 {ArgInt(DB_ARG_NUMBER, static_cast<i64>(sumFields.size() - 1)),
                  ArgInt(DB_ARG_LIMIT, DB_MAX_KEY_FIELDS)});
      }
      DB_TDCheckKeyFields(td, sumFields.data(), 1, note, k);
    } else if (k == 0) {
      DB_ErrNote(note, DB_NOTE_KEY, 0);
      DB_Raise(DB_ERR_KEY0_DISABLED, {DB_ArgTD(DB_ARG_TABLE, td)});
    }
    k++;
  }
  // 9. At most 40 keys.
  const u32 keys = DB_TDKeyCount(td);
  if (keys > DB_MAX_KEYS) {
    DB_ErrNote(note, DB_NOTE_TABLE, 0);
    raiseNumbers(DB_ERR_KEYS_MANY, td, keys, DB_MAX_KEYS);
  }
  // 10. Record order, then the sentinel.
  {
    const std::vector<u32> primary = DB_TDExtendedKeyFields(td, 0);
    std::vector<FieldItem> items = takeFields(td);
    std::stable_sort(items.begin(), items.end(), FieldOrder{&primary});
    // The sentinel has number 0 and size 0. Step 12 gives it the sum of all sizes as its offset,
    // which is what DB_TDCompile reads when the last real field is in the group it measures.
    items.push_back(FieldItem{FieldDesc{0, 0, 0, 0, 0}, {}});
    putFields(td, items);
  }
  // 11. A table without keys gets key 0 on its first field.
  if (keys == 0) {
    // Step 4 ensured an enabled normal field and step 10 put such a field first, so the new key
    // doesn't land on a disabled field or the sentinel.
    const u32 list[2] = {DB_TDFieldAt(td, 0)->number, 0};
    KeyDesc image{0, 0};
    DA_Insert(DB_TDKeyArrayDesc(td), 0, &image, kEmptyList, sizeof kEmptyList);
    DA_SetTag(DB_TDKeyArrayDesc(td), 0, DB_PROP_KEYFIELDS, list, sizeof list);
  }
  // 12. Offsets: the running sum of the rounded sizes. Offsets are i16, so
  // the fields and the record buffer with its trailer must end within 32767.
  DA_Pack(&td->container, nullptr);
  {
    const u32 n = fieldCount(td);
    i32 at = 0;
    // Sums in 32 bits and checks the limit before a sum is narrowed to 16 bits, so an overlong
    // record raises instead of wrapping an offset.
    for (u32 i = 0; i + 1 < n; i++) at += DB_TDFieldAt(td, i)->offset;
    if (DB_RecSizeFor(at) > DB_MAX_RECORD_SIZE) {
      DB_ErrNote(note, DB_NOTE_TABLE, 0);
      raiseNumbers(DB_ERR_RECORD_LARGE, td, DB_RecSizeFor(at), DB_MAX_RECORD_SIZE);
    }
    at = 0;
    for (u32 i = 0; i < n; i++) {
      FieldDesc* f = DB_TDFieldAt(td, i);
      // The size has to be read before the offset replaces it in the same member. Sizes 4, 8, 24
      // and the sentinel's 0 become offsets 0, 4, 12 and 36.
      const i32 size = f->offset;
      f->offset = static_cast<i16>(at);
      at += size;
    }
  }
  // 13. Compile.
  td->isTemplate = 0;
  DB_TDCompile(td);
  // 14. Each enabled key.
  for (u32 k = 0, n = DB_TDKeyCount(td); k < n; k++) {
    // The segment elements of a disabled key are empty, so there is no total to read from them.
    if (!DB_TDKeyEnabled(td, k)) continue;
    u32 count = 0;
    const u32* list = DB_TDKeyFieldList(td, k, &count);
    i16 keyLength, sumLength;
    std::memcpy(&keyLength, DB_TDKeySegments(td, k), 2);
    std::memcpy(&sumLength, DB_TDSumSegments(td, k), 2);
    if (keyLength + sumLength > DB_MAX_KEY_SIZE)
      raiseKey(
          DB_ERR_KEY_LONG, td, list, note, k,
          {ArgInt(DB_ARG_NUMBER, keyLength + sumLength), ArgInt(DB_ARG_LIMIT, DB_MAX_KEY_SIZE)});
    if (count > DB_MAX_KEY_FIELDS)
      raiseKey(DB_ERR_KEY_FIELDS_MANY, td, list, note, k,
               {ArgInt(DB_ARG_NUMBER, count), ArgInt(DB_ARG_LIMIT, DB_MAX_KEY_FIELDS)});
    for (u32 j = 0; j < k; j++) {
      if (!DB_TDKeyEnabled(td, j)) continue;
      u32 other = 0;
      const u32* earlier = DB_TDKeyFieldList(td, j, &other);
      // Compares over the shorter list, so a key also counts as a repeat when one list is the
      // beginning of the other. Disabled keys are left out on both sides.
      if (std::memcmp(list, earlier, 4 * std::min(count, other)) == 0)
        raiseKey(DB_ERR_KEY_TWICE, td, list, note, k);
    }
  }
  // 15. Sizes of the whole table.
  if (td->storedSize + td->pkSumLength > DB_MAX_STORED_SIZE) {
    DB_ErrNote(note, DB_NOTE_TABLE, 0);
    raiseNumbers(DB_ERR_RECORD_LARGE, td, td->storedSize + td->pkSumLength, DB_MAX_STORED_SIZE);
  }
  // Adds up the segment lists but not keyFieldLists. An enabled key with one merged segment and no
  // sum fields adds 8 + 4 = 12 bytes, and a disabled key adds nothing.
  i32 keyData = 0;
  for (u32 e = 0, n = VA_Count(static_cast<VArray*>(td->keySegments.block)); e < n; e++)
    keyData +=
        static_cast<i32>(RT_Round4(VA_DataLen(static_cast<VArray*>(td->keySegments.block), e)));
  if (keyData > DB_MAX_KEY_DATA) {
    DB_ErrNote(note, DB_NOTE_TABLE, 0);
    raiseNumbers(DB_ERR_KEY_DATA_LARGE, td, keyData, DB_MAX_KEY_DATA);
  }
  if (td->normalCount > DB_MAX_NORMAL_FIELDS) {
    DB_ErrNote(note, DB_NOTE_TABLE, 0);
    raiseNumbers(DB_ERR_FIELDS_MANY, td, td->normalCount, DB_MAX_NORMAL_FIELDS);
  }
  // 16. The object row of a table definition.
  td->obj.type = DB_OBJTYPE_TABLE;
  std::memset(td->obj.company, 0, sizeof td->obj.company);
  td->versionB = 1;
  return td;
}

// Turns a compiled TD back into an editable template on a clone and checks nothing. The compiled
// offsets stay in the fields, which does no harm to a later DB_TDFromTemplate, as checkField
// overwrites them with sizes.
TD* DB_TDToTemplate(const TD* src) {
  TD* td = static_cast<TD*>(MEM_Clone(const_cast<TD*>(src)));
  std::memset(&td->keySegments, 0, sizeof td->keySegments);
  std::memset(&td->keyFieldLists, 0, sizeof td->keyFieldLists);
  underOwner(td, [&] { DA_Unshare(&td->container); });
  td->isTemplate = 1;
  td->fieldView = td->keyView = nullptr;
  td->propView = nullptr;
  std::vector<FieldItem> items = takeFields(td);
  // The sentinel has to go: sorted by number it would come first, and DB_TDFromTemplate would
  // raise DB_ERR_FIELD_NUMBER_ZERO for it.
  items.erase(std::remove_if(items.begin(), items.end(),
                             [](const FieldItem& it) { return it.d.number == 0; }),
              items.end());
  std::stable_sort(items.begin(), items.end(),
                   [](const FieldItem& a, const FieldItem& b) { return a.d.number < b.d.number; });
  putFields(td, items);
  return td;
}

}  // namespace rt

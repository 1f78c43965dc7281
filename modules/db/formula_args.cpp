// formula_args.cpp: the error-message arguments of type class 0x13: their
// numbered elements (what "%n.m" shows) and their text forms.
//
// The records hold addresses (db_err.h): DB_TYPE_REC, DB_TYPE_TD and
// DB_TYPE_FIELDDESC values are a pointer-sized word holding the address, the
// others records of pointers. An element made here (a key's field reference,
// a field with its value, a formatted text) lives in a small ring of
// process-wide slots: an element is read before the next ones are asked
// for, and the ring leaves room for the elements of an element.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "db/flt.h"
#include "db/flt_store.h"
#include "db/formula_type.h"
#include "db/rec.h"
#include "rt/byteorder.h"
#include "rt/taglist.h"
#include "types/typ_compound.h"
#include "types/typ_format.h"
#include "types/typ_ref.h"

namespace rt {

namespace {

// Resolves error-message arguments that stand for tables, records, keys and fields, either into
// one numbered element or into a finished text. DB_FormulaArgElement switches on the type and
// returns a pointer plus the element's type; that element can itself be asked for elements, so a
// Rec leads to its key, the key to a field, and the field to its caption or value. Pointers go
// either into the table description or into ring slots that later requests reuse.
// DB_FormulaArgText builds its result as a string and takes no slots. Both share the helpers for
// captions, key field lists and formatted values.
constexpr u32 RING = 4;
constexpr u32 TEXT_ELEMENT_MAX = 100;

// Each type T has its own ring and counter, so texts never push out key lists. The fifth request
// for one type gets the first slot again, still holding its old contents, so callers must fill
// every member they rely on.
template <class T>
T& slot() {
  static T ring[RING];
  static u32 next = 0;
  T& t = ring[next];
  next = (next + 1) % RING;
  return t;
}

struct TextSlot {
  char s[TYP_TEXT_MAXSIZE];
};

// Copies at most max bytes and then writes the terminator, so max must not exceed TYP_TEXT_MAXSIZE
// - 1. A longer text is cut without notice.
const char* keepText(const std::string& text, u32 max) {
  TextSlot& t = slot<TextSlot>();
  size_t n = text.size() < max ? text.size() : max;
  std::memcpy(t.s, text.data(), n);
  t.s[n] = 0;
  return t.s;
}

template <class T>
const T* addressIn(const void* value) {
  const T* p;
  // Copying the bytes puts no alignment demand on the argument value, which a cast and dereference
  // would.
  std::memcpy(&p, value, sizeof p);
  return p;
}

const FieldDesc* fieldDescOf(const TD* td, u32 number) {
  return td ? DB_TDField(td, number, 0) : nullptr;
}

// The fields of key k: its key fields, with `extended` then the primary-key
// fields it does not hold (at most 40). 0-terminated into out.
u32 keyFields(const TD* td, u32 k, bool extended, u32* out) {
  std::vector<u32> fields;
  // A null table or a key index past the last key yields an empty list, just the closing 0, so
  // callers need no check of their own.
  if (td && k < DB_TDKeyCount(td)) {
    if (extended)
      fields = DB_TDExtendedKeyFields(td, k);
    else
      DB_PropFieldList(DB_KeyProps(DB_TDKeyAt(td, k)), DB_PROP_KEYFIELDS, &fields);
  }
  const u32 n = static_cast<u32>(std::min<size_t>(fields.size(), 2 * DB_FIELDLIST_MAX));
  std::copy_n(fields.begin(), n, out);
  out[n] = 0;
  return n;
}

// Holds the longest list keyFields writes, 2 * DB_FIELDLIST_MAX numbers, plus the 0 by which
// readers find the end.
struct KeyList {
  u32 fields[2 * DB_FIELDLIST_MAX + 1];
};

// Tries the caption for the language, then the one found by text id, and falls back to the object
// name when both are missing or the one found is empty. With byName the captions are skipped. The
// name is measured with a bound because it may fill its field without a terminator.
std::string tableCaption(const TD* td, bool byName) {
  const u8* props = DB_TDProps(td);
  if (!byName) {
    const char* c = static_cast<const char*>(ML_GetLanguageProperty(props, DB_PROP_CAPTION_ML));
    if (!c) c = static_cast<const char*>(ML_GetTextIdProperty(props, DB_PROP_CAPTIONID, TYP_TEXT));
    if (c && *c) return c;
  }
  return std::string(td->obj.name, strnlen(td->obj.name, DB_OBJ_TEXT30));
}

std::string typeText(const FieldDesc* f) {
  char name[64];
  TYP_TypeName(name, sizeof name, f->type);
  std::string s = name;
  // Only types for which TYP_ValueSize gives a negative size get the declared length, appended
  // without a space: a length of 30 adds "30" directly after the type name.
  if (TYP_ValueSize(f->type, nullptr) < 0) {
    const u8* length = TAG_Data(DB_FieldProps(f), DB_PROP_LENGTH);
    if (length) s += std::to_string(static_cast<i32>(RT_LoadLE32(length)));
  }
  return s;
}

std::string valueText(const FieldDesc* f, const void* value) {
  if (!f || !value) return "";
  const void* options = TAG_Data(DB_FieldProps(f), DB_PROP_OPTIONSTRING);
  const TypParam p[] = {TypArg(TYP_CAPTIONLISTPARAM, options), TypEnd()};
  char buf[TYP_TEXT_MAXSIZE + 40];
  u32 r = TYP_Format(buf, sizeof buf, value, f->type, nullptr, options ? p : nullptr);
  // The text length is in the low 16 bits of the result, so the upper bits must be masked off
  // before it is used as a size.
  return std::string(buf, r & 0xFFFF);
}

// Numbers and property values are returned as pointers into the table description, without a copy;
// only the type text needs a slot. Keys not handled here, such as 5 and 10, give null, so a caller
// that supports them must test for them first.
const void* fieldDescElement(const FieldDesc* f, u32 key, TypeCode* outType) {
  if (!f) return nullptr;
  DbFormulaField ff{};
  DB_FormulaFieldOf(f, &ff);
  const u8* props = DB_FieldProps(f);
  switch (key) {
    case 1:
      *outType = TYP_TEXT;
      return ff.caption;
    case 2:
      *outType = TYP_INTEGER;
      return &f->number;
    case 3:
      *outType = TYP_TEXT;
      return keepText(typeText(f), TYP_TEXT_MAXSIZE - 1);
    case 4: {
      const u8* length = TAG_Data(props, DB_PROP_LENGTH);
      if (!length) return nullptr;
      *outType = TYP_INTEGER;
      return length;
    }
    case 6:
      *outType = DB_TYPE_FIELDCLASS;
      return TAG_Data(props, DB_PROP_FIELDCLASS);
    case 7: {
      const void* options = TAG_Data(props, DB_PROP_OPTIONSTRING);
      if (options) *outType = TYP_TAGLIST;
      return options;
    }
    default:
      return nullptr;
  }
}

// The field's filter of the current group as text ("" when it has none).
std::string filterText(const Rec* rec, u32 field) {
  if (!DB_FltFind(rec, field, nullptr, 0, 0)) return "";
  char text[TYP_TEXT_MAXSIZE];
  const i16 n = DB_FltGetText(rec, field, text, sizeof text);
  return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

// The Rec's filters of the current group as text, in store order: each
// field as a reference of the Rec's table, ": " and its filter, joined by
// ", "; cut at the element's length.
std::string filtersText(const Rec* rec) {
  std::string s;
  DbTableContext table = DB_TagRec(rec);
  const TypParam p[] = {TypArg(DB_TYPE_TABLECONTEXT, &table), TypEnd()};
  // The size is tested only between filters, so the result can overshoot: at 95 characters one
  // more whole filter is added, and keepText then cuts the text to 100.
  for (u32 f = DB_FltNextField(rec, 0, 0); f && s.size() < TEXT_ELEMENT_MAX;
       f = DB_FltNextField(rec, f, 0)) {
    if (!s.empty()) s += ", ";
    char name[TYP_TEXT_MAXSIZE];
    const u32 n = TYP_Format(name, sizeof name, &f, DB_TYPE_FIELDNO, nullptr, p) & 0xFFFF;
    s.append(name, n);
    s += ": ";
    s += filterText(rec, f);
  }
  return s;
}

}  // namespace

const void* DB_FormulaArgElement(TypeCode type, const void* value, u32 key, TypeCode* outType) {
  if (!value) return nullptr;
  switch (type) {
    case DB_TYPE_REC: {
      const Rec* rec = addressIn<Rec>(value);
      if (!rec) return nullptr;
      if (key == 6) {
        // The key reference refers to this list instead of owning one, so the list needs a slot
        // too; a local array would be gone when the reference is read.
        KeyList& list = slot<KeyList>();
        keyFields(rec->td, rec->key, false, list.fields);
        DbKeyRef& r = slot<DbKeyRef>();
        DB_KeyRefRec(&r, rec, list.fields, 0);
        *outType = DB_TYPE_KEYREF;
        return &r;
      }
      if (key == 10) {
        *outType = TYP_TEXT;
        return keepText(filtersText(rec), TEXT_ELEMENT_MAX);
      }
      // A DB_TYPE_TD value is a word holding the address, so the table pointer is wrapped in one
      // before being passed on. All keys other than 6 and 10 are answered by the table this way.
      uptr& word = slot<uptr>();
      word = reinterpret_cast<uptr>(rec->td);
      return TYP_GetElement(DB_TYPE_TD, &word, key, outType);
    }
    case DB_TYPE_TD: {
      const TD* td = addressIn<TD>(value);
      if (!td) return nullptr;
      if (key == 1) {
        *outType = TYP_TEXT;
        return keepText(tableCaption(td, false), TYP_TEXT_MAXSIZE - 1);
      }
      return TYP_GetElement(DB_TYPE_OBJREC, &td->obj, key, outType);
    }
    case DB_TYPE_FIELDDESC:
      return fieldDescElement(addressIn<FieldDesc>(value), key, outType);
    case DB_TYPE_FIELDVALUE: {
      const DbFieldValue* v = static_cast<const DbFieldValue*>(value);
      if (key == 5) {
        *outType = TYP_TEXT;
        return keepText(valueText(v->field, v->value), TEXT_ELEMENT_MAX);
      }
      // The filter belongs to a Rec, so a field value made without one has no element 10.
      if (key == 10) {
        if (!v->rec || !v->field) return nullptr;
        *outType = TYP_TEXT;
        return keepText(filterText(v->rec, v->field->number), TYP_TEXT_MAXSIZE - 1);
      }
      return fieldDescElement(v->field, key, outType);
    }
    case DB_TYPE_FIELDREF: {
      const DbFieldRef* r = static_cast<const DbFieldRef*>(value);
      if (key == 1) {
        DbTableContext table{DB_CONTEXT_TD, r->td};
        const TypParam p[] = {TypArg(DB_TYPE_TABLECONTEXT, &table), TypEnd()};
        char buf[TYP_TEXT_MAXSIZE];
        u32 field = r->field;
        TYP_Format(buf, sizeof buf, &field, DB_TYPE_FIELDNO, nullptr, p);
        *outType = TYP_TEXT;
        return keepText(buf, TYP_TEXT_MAXSIZE - 1);
      }
      if (key == 2) {
        *outType = TYP_INTEGER;
        return &r->field;
      }
      // Reached only for keys other than 1 and 2, which work from the number alone. A field number
      // the table lacks therefore still has those two elements, while the others give null.
      return fieldDescElement(fieldDescOf(r->td, r->field), key, outType);
    }
    case DB_TYPE_KEYREF:
    case DB_TYPE_RECREF: {
      const TD* td;
      const Rec* rec;
      const u32* fields;
      const void* record = nullptr;
      // Asking a Rec for element 6 and then that key for element 1 takes two KeyList slots, one
      // there and one here. They are neighbours in the ring, so the copy below never overwrites
      // the list it reads.
      KeyList& list = slot<KeyList>();
      if (type == DB_TYPE_KEYREF) {
        const DbKeyRef* k = static_cast<const DbKeyRef*>(value);
        td = k->td;
        rec = k->rec;
        u32 n = 0;
        while (k->fields && n < DB_FIELDLIST_MAX && k->fields[n]) {
          list.fields[n] = k->fields[n];
          n++;
        }
        list.fields[n] = 0;
      } else {
        const DbRecRef* k = static_cast<const DbRecRef*>(value);
        td = k->td;
        rec = k->rec;
        record = k->record;
        // A record reference lists the extended key, so its elements run on into the primary-key
        // fields that the key itself lacks.
        keyFields(td, k->key, true, list.fields);
      }
      fields = list.fields;
      u32 count = 0;
      while (fields[count]) count++;
      // Elements count from 1: with three fields, key 3 reads fields[2] and key 4 gives null.
      if (key == 0 || key > count) return nullptr;
      u32 number = fields[key - 1];
      const FieldDesc* f = fieldDescOf(td, number);
      // A field value needs a record, a known field and a table that is not a template, since it
      // points at the field's offset inside the record. Otherwise the element is a plain field
      // reference, which also carries a number the table does not have.
      if (record && f && !td->isTemplate) {
        DbFieldValue& v = slot<DbFieldValue>();
        DB_FieldValueRef(&v, rec, f, static_cast<const u8*>(record) + f->offset);
        *outType = DB_TYPE_FIELDVALUE;
        return &v;
      }
      DbFieldRef& r = slot<DbFieldRef>();
      DB_FieldRefTD(&r, td, number, 0);
      // DB_FieldRefTD is given only the table, so the Rec is added afterwards.
      r.rec = rec;
      *outType = DB_TYPE_FIELDREF;
      return &r;
    }
    default:
      return nullptr;
  }
}

// The two switches affect only the table text, and a Rec's text, which is its table's: numbers
// leaves out the name, and byName takes the object name instead of the caption. Fields are shown
// by name in either case.
std::string DB_FormulaArgText(TypeCode type, const void* value, bool numbers, bool byName) {
  auto fieldName = [](const FieldDesc* f) -> std::string {
    if (!f) return "";
    DbFormulaField ff{};
    DB_FormulaFieldOf(f, &ff);
    return ff.name;
  };
  switch (type) {
    case DB_TYPE_REC: {
      const Rec* rec = addressIn<Rec>(value);
      uptr word = reinterpret_cast<uptr>(rec ? rec->td : nullptr);
      return rec ? DB_FormulaArgText(DB_TYPE_TD, &word, numbers, byName) : "";
    }
    case DB_TYPE_TD: {
      const TD* td = addressIn<TD>(value);
      if (!td) return "";
      std::string s;
      char caption[TYP_TEXT_MAXSIZE];
      TYP_ListText(caption, sizeof caption, DB_FormulaCaptions(DB_TEXT_OBJTYPE_CAPTIONS),
                   td->obj.type);
      // With type caption "Table", id 18 and caption "Customer" this gives "Table 18 Customer", or
      // "Table 18" when numbers is set.
      s = std::string(caption) + " " + std::to_string(td->obj.id);
      if (!numbers) {
        std::string c = tableCaption(td, byName);
        if (!c.empty()) s += " " + c;
      }
      return s;
    }
    case DB_TYPE_FIELDDESC:
      return fieldName(addressIn<FieldDesc>(value));
    case DB_TYPE_KEYREF: {
      const DbKeyRef* k = static_cast<const DbKeyRef*>(value);
      std::string s;
      for (u32 i = 0; k->fields && i < DB_FIELDLIST_MAX && k->fields[i]; i++) {
        if (i) s += ',';
        const FieldDesc* f = fieldDescOf(k->td, k->fields[i]);
        // An unknown field keeps its place in the list as its number, so the count of entries
        // still matches the key.
        s += f ? fieldName(f) : std::to_string(k->fields[i]);
      }
      return s;
    }
    case DB_TYPE_RECREF: {
      const DbRecRef* r = static_cast<const DbRecRef*>(value);
      KeyList list;
      u32 n = keyFields(r->td, r->key, true, list.fields);
      std::string s;
      for (u32 i = 0; i < n; i++) {
        const FieldDesc* f = fieldDescOf(r->td, list.fields[i]);
        if (!f) continue;
        // Unknown fields are skipped here, so the comma depends on text already written and not on
        // the index; otherwise a skipped first field would leave a leading comma.
        if (!s.empty()) s += ',';
        s += fieldName(f);
        // Without a record, or for a template table, only the names are listed. With one, two
        // fields read like No.='10',Name='A'.
        if (r->record && !r->td->isTemplate) {
          s += "='" + valueText(f, static_cast<const u8*>(r->record) + f->offset) + "'";
        }
      }
      return s;
    }
    case DB_TYPE_FIELDREF: {
      const DbFieldRef* r = static_cast<const DbFieldRef*>(value);
      const FieldDesc* f = fieldDescOf(r->td, r->field);
      return f ? fieldName(f) : std::to_string(r->field);
    }
    case DB_TYPE_FIELDVALUE: {
      const DbFieldValue* v = static_cast<const DbFieldValue*>(value);
      return fieldName(v->field) + "='" + valueText(v->field, v->value) + "'";
    }
    default:
      return "";
  }
}

}  // namespace rt

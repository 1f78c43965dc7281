// td_build.cpp: text properties of templates (evaluated through the type
// registry, so that formulas and relations are parsed by their type's own
// evaluate method) and DB_TDBuild, which makes a whole template from a typed
// item list.
#include <algorithm>
#include <cstring>
#include <string>

#include "db/db_err.h"
#include "db/db_util.h"
#include "db/td.h"
#include "db/td_template.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "types/lng.h"
#include "types/txt.h"
#include "types/typ.h"
#include "types/typ_ref.h"
#include "rt/byteorder.h"

namespace rt {

namespace {

// The parameter that names the type of a constant in a formula.
constexpr TypeCode kParamFieldType = 0x8C01;
// The room a text property is evaluated into when its type gives no maximum.
constexpr u32 kTextPropRoom = 1000;
constexpr LanguageId kSystemLanguage = 0x800;

// Reads a text into `out` and returns its length in bytes. On failure it leaves an empty string
// and returns 0, so callers that ignore the result, as DB_TDBuild does for names, still copy a
// terminated string.
u32 lookupText(char* out, u32 size, TextId id, LanguageId language) {
  TXT_ExpectCodes({TXT_ERR_NOT_FOUND, TXT_ERR_TOO_SMALL, TXT_ERR_NOT_LARGER});
  const ErrorCode rc = TXT_GetText(out, size, id, language);
  // TXT_STATUS_OVERRIDE is not a failure here: the text in `out` is kept as for 0.
  if (rc != 0 && rc != TXT_STATUS_OVERRIDE) {
    out[0] = 0;
    return 0;
  }
  return static_cast<u32>(std::strlen(out));
}

// Evaluates text as a value of `type` into a block of the type's maximum size
// (at least kTextPropRoom) and hands it to `use` with its size.
template <class F>
void evaluate(TypeCode type, const char* text, const TypParam* params, F&& use) {
  const i32 max = TYP_MaxSize(type);
  // The comparison is signed, so a negative maximum also falls back to kTextPropRoom. A maximum of
  // 80 gives a block of 1000 bytes, one of 4000 gives 4000.
  const u32 room = max > static_cast<i32>(kTextPropRoom) ? static_cast<u32>(max) : kTextPropRoom;
  void* value = MEM_AllocZero(room);
  TYP_Evaluate(value, room, type, text, 0, nullptr, params);
  const i32 n = TYP_ValueSize(type, value);
  // A negative size becomes 0; cast directly, it would turn into a huge unsigned length. `use`
  // must finish with the value before it returns, because the block is freed right after.
  use(value, n < 0 ? 0u : static_cast<u32>(n));
  MEM_Free(value);
}

// Sets a property on the field with this number. The index is looked up on each call, so callers
// need to keep only the number; a number the template does not hold is ignored without an error.
void setFieldBytes(TD* tpl, u32 number, TypeCode prop, const void* value, u32 n) {
  u32 index;
  if (DB_TDTemplateField(tpl, number, &index))
    DA_SetTag(DB_TDFieldArrayDesc(tpl), index, prop, value, n);
}

[[noreturn]] void badItem(const TD* tpl, u32 tag) {
  DB_Raise(DB_ERR_BUILD_TAG, {DB_ArgTD(DB_ARG_TABLE, tpl), ArgInt(DB_ARG_NUMBER, tag)});
}

}  // namespace

// The builder reads table names, field names and option captions through this pointer. A
// replacement must also leave a terminated string in `out` when it finds nothing, since the name
// lookups do not test the result.
DbTextLookupFn DB_TextLookup = lookupText;

void DB_TDSetFieldText(TD* tpl, u32 number, TypeCode prop, const char* text) {
  evaluate(prop, text, nullptr,
           [&](const void* v, u32 n) { setFieldBytes(tpl, number, prop, v, n); });
}

// Unlike DB_TDSetFieldText, passes the template itself as the table context of the evaluation.
void DB_TDSetFieldPropText(TD* tpl, u32 number, TypeCode prop, const char* text) {
  const DbTableContext context = DB_TagTD(tpl);
  const TypParam params[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd()};
  evaluate(prop, text, params,
           [&](const void* v, u32 n) { setFieldBytes(tpl, number, prop, v, n); });
}

void DB_TDSetKeyPropText(TD* tpl, u32 key, TypeCode prop, const char* text) {
  const DbTableContext context = DB_TagTD(tpl);
  const TypParam params[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd()};
  evaluate(prop, text, params,
           [&](const void* v, u32 n) { DB_TDSetKeyProp(tpl, key, prop, v, n); });
}

// `pairs` is a flat list: source text property, target property, and so on. {A, B, C, D} makes two
// passes over the fields, A into B and then C into D.
u32 DB_TDEvaluateTextProps(TD* tpl, std::initializer_list<TypeCode> pairs) {
  const TypeCode* p = pairs.begin();
  const size_t count = pairs.size() / 2;
  const DbTableContext context = DB_TagTD(tpl);
  const u32 exact = 1;
  for (size_t i = 0; i < count; i++) {
    const TypeCode textProp = p[2 * i], prop = p[2 * i + 1];
    for (u32 f = 0; f < DB_TDFieldSlots(tpl); f++) {
      const FieldDesc* fd = DB_TDFieldAt(tpl, f);
      const u8* props = DB_FieldProps(fd);
      const u8* entry = TAG_Find(props, textProp);
      // Disabled fields are passed over and keep their source text unevaluated.
      if (!entry || !DB_PropGetInt(props, DB_PROP_ENABLED)) continue;
      // The copy is bounded by the entry's data length, so an entry without a terminating zero is
      // not read past its end.
      const std::string text(
          reinterpret_cast<const char*>(TAG_EntryData(entry)),
          strnlen(reinterpret_cast<const char*>(TAG_EntryData(entry)), TAG_DataLen(entry)));
      const TypeCode type = fd->type;
      const u8* options = TAG_Data(props, DB_PROP_OPTIONSTRING);
      TypParam params[5] = {TypArg(kParamFieldType, &type), TypArg(DB_TYPE_TABLECONTEXT, &context),
                            TypArg(TYP_EXACTNAMES, &exact), TypEnd(), TypEnd()};
      // The option string takes the place of the first end marker; the second one in slot 4 then
      // closes the list.
      if (options) params[3] = TypArg(TYP_CAPTIONLISTPARAM, options);
      const TypParam* use = params;
      // Number and type are copied out of the descriptor because setting and removing properties
      // changes the array that `fd` points into.
      const u32 number = fd->number;
      evaluate(prop, text.c_str(), use, [&](const void* v, u32 n) {
        setFieldBytes(tpl, number, prop, v, n);
        // The source text goes once the value is set, so a second run finds nothing left to
        // evaluate for this field.
        DB_TDRemoveFieldProp(tpl, number, textProp);
      });
    }
  }
  // Tells whether a pair was given, not whether a field was changed.
  return count != 0;
}

// ---- the builder ------------------------------------------------------------------------

namespace {

// The option string of a field declared with an option-like type: the type's
// value names as a caption list. Returns the bytes, empty when the type has
// none.
std::string valueNameList(TypeCode type) {
  TypValueNames names{};
  TYP_GetValueNames(type, &names);
  std::string list;
  if (names.listType == TYP_TAGLIST && names.data) {
    const u32 n = TAG_Size(names.data);
    list.assign(static_cast<const char*>(names.data), n);
  } else if (names.listType == TYP_TYPELIST && names.data) {
    // Entries id = the type code + 1 (a caption list's id is the value + 1),
    // data the type's name.
    char buf[kTextPropRoom];
    // Four zero bytes form an empty TagList, so the buffer is a valid list before the first
    // TAG_Set, and `used` starts at 4.
    std::memset(buf, 0, sizeof buf);
    u32 used = 4;
    for (const u16* t = static_cast<const u16*>(names.data); *t; t++) {
      char name[64];
      const u32 len = TYP_TypeName(name, sizeof name, *t);
      // An entry is reckoned as 4 bytes plus the name with its zero, rounded up to four: a
      // 5-character name takes 4 + 8 = 12. The first name that does not fit ends the list.
      if (used + 4 + RT_Round4(len + 1) > sizeof buf) break;
      TAG_Set(buf, sizeof buf, static_cast<u16>(*t + 1), name, len + 1);
      used = TAG_Size(buf);
    }
    list.assign(buf, TAG_Size(buf));
  }
  return list;
}

// The option captions b + 200 + n in the current language, continued with
// b + 300 + n, b + 400 + n ... while the text so far ends with a backslash.
std::string optionTexts(TextId base, u32 number) {
  std::string joined;
  char part[kTextPropRoom + 1];
  // With base 0x7710000 and field 3 the first id is 0x77100CB (base + 203), the continuation
  // 0x771012F (base + 303).
  for (u32 step = 200;; step += 100) {
    if (!DB_TextLookup(part, sizeof part, base + step + number, ML_CurrentLanguage())) break;
    joined += part;
    if (joined.size() > kTextPropRoom) {
      joined.resize(kTextPropRoom);
      break;
    }
    if (joined.empty() || joined.back() != '\\') break;
    // The backslash is only the continuation mark. It is dropped before the next part is appended,
    // and stays dropped if that part does not exist.
    joined.pop_back();
  }
  return joined;
}

}  // namespace

// Applies the items in order, with `field` and `key` as cursors: a property item belongs to the
// last field or key before it. So the caption base must precede the fields it names, and an option
// string the initial value that uses it. The caller owns the result, a template or, with a
// DB_BUILD_COMPILE item, a compiled TD; `note` is used only for the latter.
TD* DB_TDBuild(i32 tableNo, TDErrorNote* note, std::span<const TDItem> items) {
  TD* tpl = DB_NewTDTemplate(tableNo, "");
  TextId captionBase = 0;
  u32 field = 0;  // the current field's number, 0 none
  i32 key = -1;   // the current key's index
  bool compile = false;
  auto needField = [&](u32 tag) {
    if (!field) badItem(tpl, tag);
  };
  for (const TDItem& it : items) {
    // The longest list accepted has DB_BUILD_LIST_MAX - 1 numbers. The zeroed array thus always
    // supplies the terminator, which `listBytes` counts: three numbers give 16 bytes.
    if (it.count >= DB_BUILD_LIST_MAX) badItem(tpl, it.tag);
    u32 list[DB_BUILD_LIST_MAX + 1] = {};
    std::memcpy(list, it.fields, 4 * it.count);
    const u32 listBytes = 4 * (it.count + 1);
    switch (it.tag) {
      case DB_BUILD_NAME:
        DB_TDCopyName(tpl->obj.name, it.text ? it.text : "");
        break;
      case DB_BUILD_CAPTIONBASE: {
        captionBase = static_cast<TextId>(it.num);
        char name[DB_MAX_NAME * 4 + 1];
        LNG_AddUse(kSystemLanguage, 1);
        DB_TextLookup(name, sizeof name, captionBase, kSystemLanguage);
        LNG_AddUse(kSystemLanguage, -1);
        DB_TDCopyName(tpl->obj.name, name);
        const u32 id = captionBase;
        DA_SetTag(&tpl->container, DB_TD_FIELDS, DB_PROP_CAPTIONID, &id, 4);
        break;
      }
      case DB_BUILD_FIELD: {
        TypeCode type = it.type;
        std::string options;
        // Types with value names are stored as TYP_OPTION with those names as option string.
        // Boolean is exempt and keeps its own type.
        if (type != TYP_BOOLEAN) {
          options = valueNameList(type);
          if (!options.empty()) type = TYP_OPTION;
        }
        field = static_cast<u32>(it.num);
        const u32 empty = 0;
        const FieldDesc image{0, field, 0, type, 0};
        // Appends the field with an empty property list; the order of the items is the order in
        // the template.
        DA_Insert(DB_TDFieldArrayDesc(tpl), VA_Count(DB_TDFields(tpl)), &image, &empty, 4);
        if (captionBase) {
          char name[DB_MAX_NAME * 4 + 1];
          LNG_AddUse(kSystemLanguage, 1);
          DB_TextLookup(name, sizeof name, captionBase + field, kSystemLanguage);
          LNG_AddUse(kSystemLanguage, -1);
          char cut[DB_OBJ_TEXT30];
          DB_TDCopyName(cut, name);
          setFieldBytes(tpl, field, DB_PROP_FIELDNAME, cut, static_cast<u32>(std::strlen(cut) + 1));
          // Field 3 under caption base 0x7710000 gets caption id 0x7710003, the same id its name
          // was read from.
          const u32 id = captionBase + field;
          setFieldBytes(tpl, field, DB_PROP_CAPTIONID, &id, 4);
          // Caption texts are consulted only when the type brought no value names of its own.
          if (type == TYP_OPTION && options.empty()) {
            const std::string text = optionTexts(captionBase, field);
            if (!text.empty()) {
              evaluate(TYP_TAGLIST, text.c_str(), nullptr, [&](const void* v, u32 n) {
                options.assign(static_cast<const char*>(v), n);
              });
            }
          }
        }
        if (!options.empty())
          setFieldBytes(tpl, field, DB_PROP_OPTIONSTRING, options.data(),
                        static_cast<u32>(options.size()));
        break;
      }
      case DB_BUILD_COMPILE:
        compile = true;
        break;
      case DB_PROP_FIELDNAME: {
        needField(it.tag);
        char cut[DB_OBJ_TEXT30];
        DB_TDCopyName(cut, it.text ? it.text : "");
        setFieldBytes(tpl, field, DB_PROP_FIELDNAME, cut, static_cast<u32>(std::strlen(cut) + 1));
        break;
      }
      case DB_PROP_LENGTH:
      case DB_PROP_FIELDCLASS:
      case DB_PROP_ENABLED: {
        needField(it.tag);
        const i32 v = static_cast<i32>(it.num);
        setFieldBytes(tpl, field, static_cast<TypeCode>(it.tag), &v, 4);
        break;
      }
      case DB_PROP_INITVALUE:
      case DB_PROP_CALCFORMULA:
      case DB_PROP_TABLERELATION:
      case DB_PROP_OPTIONSTRING: {
        needField(it.tag);
        u32 index;
        DB_TDTemplateField(tpl, field, &index);
        const FieldDesc* fd = DB_TDFieldAt(tpl, index);
        const TypeCode type = fd->type;
        const u8* options = TAG_Data(DB_FieldProps(fd), DB_PROP_OPTIONSTRING);
        const DbTableContext context = DB_TagTD(tpl);
        // The option string is copied first: setting the property may move it.
        const std::string kept =
            options ? std::string(reinterpret_cast<const char*>(options), TAG_Size(options))
                    : std::string();
        TypParam params[4] = {TypArg(kParamFieldType, &type),
                              TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd(), TypEnd()};
        // Passes the field's options from the copy, in place of the first end marker.
        if (options) params[2] = TypArg(TYP_CAPTIONLISTPARAM, kept.data());
        evaluate(static_cast<TypeCode>(it.tag), it.text ? it.text : "", params,
                 [&](const void* v, u32 n) {
                   setFieldBytes(tpl, field, static_cast<TypeCode>(it.tag), v, n);
                 });
        break;
      }
      case DB_PROP_KEYFIELDS:
        DB_TDAddKeyLists(tpl, list, nullptr);
        // The key just added is the last one: after the second key list `key` is 1.
        key = static_cast<i32>(DB_TDKeyCount(tpl)) - 1;
        break;
      case DB_PROP_SUMINDEXFIELDS:
        if (key < 0) badItem(tpl, it.tag);
        // An empty SumIndex list leaves the property absent, while an empty DB_PROP_TABLEFIELDS
        // list is stored as its terminator alone.
        if (it.count)
          DB_TDSetKeyProp(tpl, static_cast<u32>(key), DB_PROP_SUMINDEXFIELDS, list, listBytes);
        break;
      case DB_PROP_KEYENABLED: {
        if (key < 0) badItem(tpl, it.tag);
        const i32 v = static_cast<i32>(it.num);
        DB_TDSetKeyProp(tpl, static_cast<u32>(key), DB_PROP_KEYENABLED, &v, 4);
        break;
      }
      case DB_PROP_TABLESWITCH:
      case DB_PROP_TABLECONTEXT:
      case DB_PROP_DATAPERCOMPANY: {
        const i32 v = static_cast<i32>(it.num);
        DA_SetTag(&tpl->container, DB_TD_FIELDS, static_cast<u16>(it.tag), &v, 4);
        break;
      }
      case DB_PROP_TABLEFIELDS:
        DA_SetTag(&tpl->container, DB_TD_FIELDS, DB_PROP_TABLEFIELDS, list, listBytes);
        break;
      default:
        badItem(tpl, it.tag);
    }
  }
  if (!compile) return tpl;
  TD* td = DB_TDFromTemplate(tpl, note);
  // The compiled TD is a separate block, so the template is freed here.
  MEM_Free(tpl);
  return td;
}

}  // namespace rt

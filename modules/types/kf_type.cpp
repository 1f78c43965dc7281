// kf_type.cpp: type class 24, a keyed-file handle as a message argument.
#include "types/kf_type.h"

#include <cstring>

#include "rt/keyfile.h"

namespace rt {

namespace {

// Compares the whole type code, not just the class, and both methods call it before they touch the
// value.
void checkSubtype(TypeCode type) {
  if (type != TYP_KEYFILE) TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
}

}  // namespace

i32 KF_TypeSize(TypeCode type, const void*) {
  checkSubtype(type);
  return static_cast<i32>(sizeof(KeyFile*));
}

const void* KF_TypeElement(TypeCode type, const void* value, u32 key, TypeCode* outType) {
  checkSubtype(type);
  if (!value) return nullptr;
  const KeyFile* kf = nullptr;
  // The value holds the handle pointer itself; copying it out puts no alignment demand on value.
  std::memcpy(&kf, value, sizeof kf);
  if (!kf) return nullptr;
  TypeCode t = TYP_INTEGER;
  const void* found = nullptr;
  switch (key) {
    case KF_ELEMENT_KEY:
    case KF_ELEMENT_KEYLENGTH: {
      // Key and key length come from the same error record, so both are absent without one.
      const KfErrorKey* raised = KF_ErrorKey(kf);
      if (!raised) return nullptr;
      if (key == KF_ELEMENT_KEYLENGTH) {
        found = &raised->keyLength;
      } else if (raised->hasText) {
        // Without text, found stays null and the key is absent, while its length can still be
        // asked for.
        t = TYP_TEXT;
        found = raised->text;
      }
      break;
    }
    case KF_ELEMENT_FILENAME:
      t = TYP_TEXT;
      found = KF_FileName(kf);
      break;
    case KF_ELEMENT_MINKEYLENGTH:
      // Points into the handle, so the result is usable only while the handle lives.
      found = &kf->minKeyLength;
      break;
    default:
      return nullptr;
  }
  // For an absent element *outType keeps its old value.
  if (found && outType) *outType = t;
  return found;
}

const TypeDispatcher KF_TypeDispatch = {
    KF_TypeSize,     // size
    nullptr,         // name
    nullptr,         // base
    nullptr,         // walk
    KF_TypeElement,  // element
    nullptr,         // default
    nullptr,         // value names
    nullptr,         // maximum size
    nullptr,         // compare
    nullptr,         // evaluate
    nullptr,         // format
};

}  // namespace rt

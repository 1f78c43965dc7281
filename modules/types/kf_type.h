// kf_type.h: type class 24, a keyed-file handle as a message argument.
//
// Every error of a keyed file carries its handle as argument 10 (type
// TYP_KEYFILE 0x1800, rt/keyfile.h); the texts show parts of it as elements
// ("%10.2" the file name). A value of the type is the KeyFile pointer itself.
// Its elements:
//   1  the key of the operation whose error was raised last for the handle
//      (Text: its first 260 bytes, up to a 0 byte), absent when it had none
//   2  the file name (Text), absent while the handle has no file
//   3  the key length of that operation (Integer)
//   4  the minimum key length (Integer)
// Elements 1 and 3 are absent while no error was raised for the handle (see
// KF_ErrorKey).
// The class has the size and element methods and no other; it is registered
// at every runtime start with TYP_RegisterClass(&KF_TypeDispatch,
// KF_TYPE_CLASS).
#pragma once

#include "rt/rt_base.h"
#include "types/typ.h"

namespace rt {

constexpr u32 KF_TYPE_CLASS = 24;

// Elements of a TYP_KEYFILE value.
constexpr u32 KF_ELEMENT_KEY = 1;
constexpr u32 KF_ELEMENT_FILENAME = 2;
constexpr u32 KF_ELEMENT_KEYLENGTH = 3;
constexpr u32 KF_ELEMENT_MINKEYLENGTH = 4;

// The size of a value: that of the handle pointer, whatever the value.
i32 KF_TypeSize(TypeCode type, const void* value);
// Element `key` of the handle that `value` holds, its type into *outType;
// null when absent.
const void* KF_TypeElement(TypeCode type, const void* value, u32 key, TypeCode* outType);

extern const TypeDispatcher KF_TypeDispatch;

}  // namespace rt

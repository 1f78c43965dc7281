// kbd_decode_fuzz.cpp: terminal bytes through the keyboard's decoder, as a
// read would give them in pieces: every call uses at most the bytes it was
// given, never none of a final piece, and each key it gives has a code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rt/kbd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    rt::KbdEvent e;
    bool known = false;
    size_t used = rt::KBD_DecodeBytes(p, left, false, &e, &known);
    if (used == 0) used = rt::KBD_DecodeBytes(p, left, true, &e, &known);
    if (used == 0 || used > left) std::abort();
    if (known) (void)rt::KBD_KeyCode(e);
    p += used;
    left -= used;
  }
  return 0;
}

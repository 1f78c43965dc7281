#!/usr/bin/env python3
# cp_pages.py: prints the high halves (bytes 0x80-0xFF) of code pages 850 and
# 1252 as UTF-16 values, in the form pasted into cp.cpp. Run once; the code
# pages are fixed public definitions, so the output never changes.
#
# Python's cp1252 codec leaves 0x81, 0x8D, 0x8F, 0x90 and 0x9D undefined; the
# runtime carries them to and from the C1 controls U+0081 ... U+009D, as the
# system conversion of code page 1252 does, so that ANSI <-> UTF-16 is total.
# Code page 850 defines every byte.


def high_half(codepage, undefined_to_c1):
    values = []
    for b in range(0x80, 0x100):
        try:
            values.append(ord(bytes([b]).decode(codepage)))
        except UnicodeDecodeError:
            if not undefined_to_c1:
                raise
            values.append(b)
    return values


def emit(name, values):
    print(f"constexpr char16_t {name}[128] = {{")
    for row in range(0, 128, 8):
        cells = ", ".join(f"0x{v:04X}" for v in values[row:row + 8])
        print(f"    {cells},  // 0x{0x80 + row:02X}")
    print("};")


emit("kCp850High", high_half("cp850", False))
emit("kCp1252High", high_half("cp1252", True))

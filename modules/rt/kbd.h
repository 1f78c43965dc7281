// kbd.h: the console keyboard: key codes in PC form (scan code << 8 |
// character), the key filter, the shift state, and key waits that also end
// on the process's stop signal.
//
// Keys come from the process's terminal input: its bytes and escape
// sequences are decoded into platform-neutral key events (KbdEvent), which
// give the key codes. While a key is read the terminal is in raw mode; its
// settings are restored on every way out. Input that is closed, or that is no
// terminal, gives no keys: the waits then return at once.
#pragma once

#include <cstddef>

#include "rt/rt_base.h"

namespace rt {

constexpr u16 KBD_KEY_STOP = 0x2E03;  // the stop signal was set

// Control-key state of an event.
constexpr u32 KBD_RIGHT_ALT = 0x01;
constexpr u32 KBD_LEFT_ALT = 0x02;
constexpr u32 KBD_RIGHT_CTRL = 0x04;
constexpr u32 KBD_LEFT_CTRL = 0x08;
constexpr u32 KBD_SHIFT = 0x10;

// Shift-state bits (of the PC keyboard).
constexpr u32 KBD_STATE_SHIFT = 3;
constexpr u32 KBD_STATE_CTRL = 4;
constexpr u32 KBD_STATE_ALT = 8;

// Scan codes of the function keys F1 to F10 (F11 and F12 follow at 0x57).
constexpr u8 KBD_SCAN_F1 = 0x3B;
constexpr u8 KBD_SCAN_F10 = 0x44;
constexpr u8 KBD_SCAN_F11 = 0x57;
constexpr u8 KBD_SCAN_F12 = 0x58;
// Offsets of F1 to F10 without a character.
constexpr u16 KBD_OFFSET_SHIFT = 0x1900;
constexpr u16 KBD_OFFSET_CTRL = 0x2300;
constexpr u16 KBD_OFFSET_ALT = 0x2D00;

// Filter kinds.
constexpr u32 KBD_FILTER_READ = 1;  // a non-zero answer swallows the key
constexpr u32 KBD_FILTER_PEEK = 2;
constexpr u32 KBD_FILTER_SHIFT = 3;

// One input event, as a console gives it.
struct KbdEvent {
  u32 down = 1;  // key down (1) or up (0)
  u8 scan = 0;
  u8 ch = 0;
  u32 control = 0;  // KBD_SHIFT, KBD_*_CTRL, KBD_*_ALT
};

// The key code of an event; 0 when it delivers no key (a key-up event, or a
// modifier or lock key: scan codes 0x1D, 0x2A, 0x36, 0x38, 0x3A, 0x45, 0x46).
u16 KBD_KeyCode(const KbdEvent& event);
// The shift state of a control-key state: 3 Shift, 4 Ctrl, 8 Alt, combined.
u32 KBD_ShiftOf(u32 control);

// Decodes the first key of terminal bytes. Returns the bytes it used: 0 when
// `data` may be the start of a longer sequence and `final` is false (more
// bytes are coming); with `final` set a lone escape is the Esc key. *event
// gets the key; *known is false for a sequence that names no key this
// decoder knows (its bytes are used and no key results).
size_t KBD_DecodeBytes(const char* data, size_t n, bool final, KbdEvent* event, bool* known);

using KbdFilter = u16 (*)(u32 kind, u16 key);
u16 KBD_DefaultFilter(u32 kind, u16 key);
KbdFilter KBD_SetFilter(KbdFilter filter);

// The input to read (the process's standard input unless set); returns the
// one before. Pending keys are dropped.
int KBD_SetInput(int fd);

// The next key the filter accepts; with wait 0, returns 0 at once when no key
// is pending. 0 also when the input is closed or no terminal.
u16 KBD_WaitKey(u32 wait);
// The next key (waiting), KBD_KEY_STOP when the stop signal was set (after
// the exit hook, when one is installed), 0 when the input is closed or no
// terminal.
u16 KBD_ReadKey();
// The next pending key without taking it (events that deliver no key are
// dropped); 0 when none; KBD_KEY_STOP when the stop signal is set.
u16 KBD_PeekKey();
// KBD_PeekKey, shown to the filter (kind 2).
u16 KBD_KeyPending();
// The shift state of the next pending key; 0 when none.
u32 KBD_ShiftState();
// KBD_ShiftState, shown to the filter (kind 3).
u32 KBD_GetShiftState();
// Drops all pending input.
void KBD_Flush();
// Writes a text to standard output; 1 when all of it was written.
u32 KBD_Write(const char* text);

}  // namespace rt

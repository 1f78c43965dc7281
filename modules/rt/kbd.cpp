// kbd.cpp: the console keyboard on a terminal: the key codes of events, the
// decoder of terminal bytes and escape sequences, raw mode while reading, and
// the wait on the input and the stop signal together.
#include "rt/kbd.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "rt/err.h"
#include "rt/osl_raw.h"

namespace rt {

namespace {

constexpr u8 kEsc = 0x1B;
constexpr int kEscWaitMs = 50;  // a lone escape is the Esc key after this long

// Scan codes that never deliver a key: Ctrl, left Shift, right Shift, Alt,
// Caps Lock, Num Lock, Scroll Lock.
bool IsModifierScan(u8 scan) {
  switch (scan) {
    case 0x1D:
    case 0x2A:
    case 0x36:
    case 0x38:
    case 0x3A:
    case 0x45:
    case 0x46:
      return true;
    default:
      return false;
  }
}

// The scan codes of the US layout's character keys, row by row.
struct ScanRow {
  u8 first;
  const char* plain;
  const char* shifted;
};
const ScanRow kRows[] = {
    {0x02, "1234567890-=", "!@#$%^&*()_+"},
    {0x10, "qwertyuiop[]", "QWERTYUIOP{}"},
    {0x1E, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
    {0x2B, "\\zxcvbnm,./", "|ZXCVBNM<>?"},
};

u8 ScanOfChar(char c, bool* shifted) {
  *shifted = false;
  for (const ScanRow& r : kRows) {
    if (const char* p = std::strchr(r.plain, c)) return static_cast<u8>(r.first + (p - r.plain));
    if (const char* p = std::strchr(r.shifted, c)) {
      *shifted = true;
      return static_cast<u8>(r.first + (p - r.shifted));
    }
  }
  return 0;
}

// A byte typed as a key (no sequence).
KbdEvent CharEvent(u8 c) {
  KbdEvent e;
  switch (c) {
    case '\r':
    case '\n':
      e.scan = 0x1C;
      e.ch = '\r';
      return e;
    case '\t':
      e.scan = 0x0F;
      e.ch = '\t';
      return e;
    case 0x7F:
    case 0x08:
      e.scan = 0x0E;
      e.ch = 0x08;
      return e;
    case ' ':
      e.scan = 0x39;
      e.ch = ' ';
      return e;
    case kEsc:
      e.scan = 0x01;
      e.ch = kEsc;
      return e;
    default:
      break;
  }
  if (c >= 1 && c <= 26) {
    // Ctrl and a letter.
    bool shifted = false;
    e.scan = ScanOfChar(static_cast<char>('a' + c - 1), &shifted);
    e.ch = c;
    e.control = KBD_LEFT_CTRL;
    return e;
  }
  bool shifted = false;
  e.scan = c < 0x80 ? ScanOfChar(static_cast<char>(c), &shifted) : 0;
  e.ch = c;
  if (shifted) e.control = KBD_SHIFT;
  return e;
}

// The control state of an xterm modifier parameter (1 + shift 1, alt 2, ctrl 4).
u32 ControlOfParam(int m) {
  if (m < 2) return 0;
  const int bits = m - 1;
  u32 control = 0;
  if (bits & 1) control |= KBD_SHIFT;
  if (bits & 2) control |= KBD_LEFT_ALT;
  if (bits & 4) control |= KBD_LEFT_CTRL;
  return control;
}

// The scan code of a final letter of "ESC [" / "ESC O" sequences.
u8 ScanOfFinal(char f) {
  switch (f) {
    case 'P':
      return KBD_SCAN_F1;
    case 'Q':
      return KBD_SCAN_F1 + 1;
    case 'R':
      return KBD_SCAN_F1 + 2;
    case 'S':
      return KBD_SCAN_F1 + 3;
    case 'A':
      return 0x48;  // up
    case 'B':
      return 0x50;  // down
    case 'C':
      return 0x4D;  // right
    case 'D':
      return 0x4B;  // left
    case 'H':
      return 0x47;  // home
    case 'F':
      return 0x4F;  // end
    default:
      return 0;
  }
}

// The scan code of "ESC [ n ~".
u8 ScanOfTilde(int n) {
  switch (n) {
    case 1:
    case 7:
      return 0x47;  // home
    case 2:
      return 0x52;  // insert
    case 3:
      return 0x53;  // delete
    case 4:
    case 8:
      return 0x4F;  // end
    case 5:
      return 0x49;  // page up
    case 6:
      return 0x51;  // page down
    case 11:
    case 12:
    case 13:
    case 14:
      return static_cast<u8>(KBD_SCAN_F1 + n - 11);
    case 15:
      return KBD_SCAN_F1 + 4;
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return static_cast<u8>(KBD_SCAN_F1 + 5 + n - 17);
    case 23:
      return KBD_SCAN_F11;
    case 24:
      return KBD_SCAN_F12;
    default:
      return 0;
  }
}

}  // namespace

u16 KBD_KeyCode(const KbdEvent& e) {
  if (!e.down || IsModifierScan(e.scan)) return 0;
  u16 code = static_cast<u16>(e.scan << 8 | e.ch);
  if (e.ch == 0 && e.scan >= KBD_SCAN_F1 && e.scan <= KBD_SCAN_F10) {
    if (e.control & KBD_SHIFT)
      code += KBD_OFFSET_SHIFT;
    else if (e.control & (KBD_LEFT_CTRL | KBD_RIGHT_CTRL))
      code += KBD_OFFSET_CTRL;
    else if (e.control & (KBD_LEFT_ALT | KBD_RIGHT_ALT))
      code += KBD_OFFSET_ALT;
  }
  return code;
}

u32 KBD_ShiftOf(u32 control) {
  u32 state = 0;
  if (control & KBD_SHIFT) state |= KBD_STATE_SHIFT;
  if (control & (KBD_LEFT_CTRL | KBD_RIGHT_CTRL)) state |= KBD_STATE_CTRL;
  if (control & (KBD_LEFT_ALT | KBD_RIGHT_ALT)) state |= KBD_STATE_ALT;
  return state;
}

size_t KBD_DecodeBytes(const char* data, size_t n, bool final, KbdEvent* event, bool* known) {
  *event = KbdEvent{};
  *known = true;
  if (n == 0) return 0;
  const u8 c0 = static_cast<u8>(data[0]);
  if (c0 != kEsc) {
    *event = CharEvent(c0);
    return 1;
  }
  if (n == 1) {
    if (!final) return 0;
    *event = CharEvent(kEsc);
    return 1;
  }
  const char intro = data[1];
  if (intro == 'O') {
    // SS3: ESC O letter.
    if (n < 3) {
      if (!final) return 0;
      *known = false;
      return n;
    }
    event->scan = ScanOfFinal(data[2]);
    *known = event->scan != 0;
    return 3;
  }
  if (intro != '[') {
    // Alt and a key: ESC then the key's byte.
    KbdEvent key = CharEvent(static_cast<u8>(intro));
    key.ch = 0;
    key.control |= KBD_LEFT_ALT;
    *event = key;
    *known = key.scan != 0;
    return 2;
  }
  // CSI: ESC [ parameters (digits and ';') then a final byte.
  int params[2] = {0, 0};
  int count = 0;
  size_t i = 2;
  for (; i < n; i++) {
    const char c = data[i];
    if (c >= '0' && c <= '9') {
      if (count == 0) count = 1;
      if (count <= 2 && params[count - 1] < 1000)
        params[count - 1] = params[count - 1] * 10 + (c - '0');
    } else if (c == ';') {
      count = (count == 0 ? 1 : count) + 1;
    } else if (c >= 0x40 && c <= 0x7E) {
      break;
    } else if (c < 0x20 || c > 0x3F) {
      // Not a sequence this decoder reads: the bytes up to here are dropped.
      *known = false;
      return i;
    }
    if (i >= 32) {
      *known = false;
      return i + 1;
    }
  }
  if (i >= n) {
    if (!final) return 0;
    *known = false;
    return n;
  }
  const char f = data[i];
  const int modifier = count >= 2 ? params[1] : 0;
  event->control = ControlOfParam(modifier);
  event->scan = f == '~' ? ScanOfTilde(params[0]) : ScanOfFinal(f);
  *known = event->scan != 0;
  return i + 1;
}

// ---- the reader ---------------------------------------------------------------------------

namespace {

struct Reader {
  std::recursive_mutex mu;
  int fd = 0;
  std::string bytes;            // read, not yet decoded
  std::deque<KbdEvent> events;  // decoded, not yet taken
  bool closed = false;          // the input has ended
};
Reader g_reader;
KbdFilter g_filter = KBD_DefaultFilter;

// Raw mode while it lives (only on a terminal); restores the settings on
// every way out.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (tcgetattr(fd, &saved_) != 0) return;
    struct termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

bool InputUsable() { return !g_reader.closed && isatty(g_reader.fd); }

// Reads what is there without waiting; marks the input closed at its end.
void ReadAvailable() {
  char buf[256];
  for (;;) {
    struct pollfd p = {g_reader.fd, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    if (p.revents & (POLLERR | POLLNVAL)) {
      g_reader.closed = true;
      return;
    }
    ssize_t n = read(g_reader.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // The end of the input (or a hang-up): no more keys will come.
      g_reader.closed = true;
      return;
    }
    g_reader.bytes.append(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buf) return;
  }
}

// Turns the bytes read into events; a lone escape waits a little for the
// rest of its sequence.
void Decode(bool final) {
  while (!g_reader.bytes.empty()) {
    KbdEvent e;
    bool known = true;
    size_t used = KBD_DecodeBytes(g_reader.bytes.data(), g_reader.bytes.size(),
                                  final || g_reader.closed, &e, &known);
    if (used == 0) return;
    g_reader.bytes.erase(0, used);
    if (known) g_reader.events.push_back(e);
  }
}

// Fills the event queue from what is pending, without blocking (beyond the
// short wait for the rest of an escape sequence).
void Fill() {
  ReadAvailable();
  Decode(false);
  if (!g_reader.bytes.empty()) {
    struct pollfd p = {g_reader.fd, POLLIN, 0};
    if (poll(&p, 1, kEscWaitMs) > 0) ReadAvailable();
    Decode(true);
  }
}

// Drops events that deliver no key from the front.
void DropSilent() {
  while (!g_reader.events.empty() && KBD_KeyCode(g_reader.events.front()) == 0)
    g_reader.events.pop_front();
}

bool StopSet() {
  if (OSL_WaitStopSignal(0) != OSL_STATUS_STOP_SIGNAL) return false;
  if (OslExitHook hook = OSL_GetExitHook()) hook();
  return true;
}

}  // namespace

u16 KBD_DefaultFilter(u32, u16) { return 0; }

KbdFilter KBD_SetFilter(KbdFilter filter) {
  KbdFilter was = g_filter;
  g_filter = filter ? filter : KBD_DefaultFilter;
  return was;
}

int KBD_SetInput(int fd) {
  std::lock_guard<std::recursive_mutex> lk(g_reader.mu);
  int was = g_reader.fd;
  g_reader.fd = fd;
  g_reader.bytes.clear();
  g_reader.events.clear();
  g_reader.closed = false;
  return was;
}

u16 KBD_ReadKey() {
  std::lock_guard<std::recursive_mutex> lk(g_reader.mu);
  const int stopFd = OSL_StopSignalFd();
  for (;;) {
    if (StopSet()) return KBD_KEY_STOP;
    DropSilent();
    if (!g_reader.events.empty()) {
      u16 code = KBD_KeyCode(g_reader.events.front());
      g_reader.events.pop_front();
      return code;
    }
    // Closed input, or input that is no terminal, has no keys to wait for.
    if (!InputUsable()) return 0;
    RawMode raw(g_reader.fd);
    Fill();
    DropSilent();
    if (!g_reader.events.empty()) continue;
    if (g_reader.closed) return 0;
    // Wait for a key, the stop signal or the end of the input: a terminal's
    // hang-up ends this wait as the stop does.
    struct pollfd p[2] = {{g_reader.fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int r = poll(p, stopFd >= 0 ? 2 : 1, -1);
    if (r < 0 && errno != EINTR) return 0;
    if (r > 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p[0].revents & POLLIN))
      g_reader.closed = true;
  }
}

u16 KBD_PeekKey() {
  std::lock_guard<std::recursive_mutex> lk(g_reader.mu);
  if (StopSet()) return KBD_KEY_STOP;
  if (g_reader.events.empty() && InputUsable()) {
    RawMode raw(g_reader.fd);
    Fill();
  }
  DropSilent();
  return g_reader.events.empty() ? 0 : KBD_KeyCode(g_reader.events.front());
}

u16 KBD_KeyPending() {
  u16 key = KBD_PeekKey();
  g_filter(KBD_FILTER_PEEK, key);
  return key;
}

u32 KBD_ShiftState() {
  std::lock_guard<std::recursive_mutex> lk(g_reader.mu);
  if (g_reader.events.empty() && InputUsable()) {
    RawMode raw(g_reader.fd);
    Fill();
  }
  while (!g_reader.events.empty() && !g_reader.events.front().down) g_reader.events.pop_front();
  return g_reader.events.empty() ? 0 : KBD_ShiftOf(g_reader.events.front().control);
}

u32 KBD_GetShiftState() {
  u32 state = KBD_ShiftState();
  g_filter(KBD_FILTER_SHIFT, static_cast<u16>(state));
  return state;
}

u16 KBD_WaitKey(u32 wait) {
  while (wait || KBD_KeyPending()) {
    u16 key = KBD_ReadKey();
    // No key can come (closed input, no terminal) or the stop was asked for.
    if (key == 0 || key == KBD_KEY_STOP) return key;
    if (!g_filter(KBD_FILTER_READ, key)) return key;
  }
  return 0;
}

void KBD_Flush() {
  std::lock_guard<std::recursive_mutex> lk(g_reader.mu);
  g_reader.events.clear();
  g_reader.bytes.clear();
  if (isatty(g_reader.fd)) tcflush(g_reader.fd, TCIFLUSH);
}

u32 KBD_Write(const char* text) {
  if (!text) return 0;
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = write(STDOUT_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    text += n;
    left -= static_cast<size_t>(n);
  }
  return 1;
}

}  // namespace rt

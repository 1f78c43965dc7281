// dec_test_util.h: helpers of the Decimal tests: values from a plain
// scientific text, byte images, and the code a piece of work raised.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "rt/tests/rt_fixture.h"
#include "types/dec.h"

namespace dectest {

// "0" or [-]d.ddde[+-]x with at most 18 digits (the case file's form).
inline rt::Decimal D(const std::string& text) {
  rt::Decimal d = rt::DEC_Zero;
  if (text == "0") return d;
  size_t i = 0;
  bool neg = text[0] == '-';
  if (neg) i++;
  rt::u64 m = 0;
  int digits = 0;
  for (; i < text.size() && text[i] != 'e'; i++) {
    if (text[i] >= '0' && text[i] <= '9') {
      m = m * 10 + static_cast<rt::u64>(text[i] - '0');
      digits++;
    }
  }
  int adj = i < text.size() ? std::stoi(text.substr(i + 1)) : 0;
  for (; digits < 18; digits++) m *= 10;
  rt::DEC_Pack(&d, neg, adj + 64, m);
  return d;
}

// The value back in the same form, for messages.
inline std::string S(const rt::Decimal& d) {
  rt::DecParts p = rt::DEC_Unpack(&d);
  if (p.mantissa == 0 && d.b[0] == 0) return "0";
  std::string digits = std::to_string(p.mantissa);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string r = p.negative ? "-" : "";
  r += digits.substr(0, 1);
  if (digits.size() > 1) r += "." + digits.substr(1);
  int adj = p.exponent - 64;
  r += adj >= 0 ? "e+" : "e-";
  r += std::to_string(adj < 0 ? -adj : adj);
  return r;
}

inline std::string Hex(const rt::Decimal& d) {
  char buf[40];
  for (int i = 0; i < 12; i++) std::snprintf(buf + 2 * i, 3, "%02X", d.b[i]);
  return buf;
}

inline bool Same(const rt::Decimal& a, const rt::Decimal& b) {
  return std::memcmp(a.b, b.b, 12) == 0;
}

// Runs work in a region that keeps texts; the code it raised, or 0.
template <class F>
rt::ErrorCode Raised(F&& work) {
  rttest::shownMessages().clear();
  int rc = rttest::region(rt::EXC_REPORT_KEEP, work);
  rt::ErrorCode c = rt::ERR_LastCode();
  if (c) rt::MEM_Free(rt::ERR_TakeText());
  if (rc && !c && !rttest::shownMessages().empty()) c = rttest::shownMessages().back().code;
  return rc ? c : 0;
}

}  // namespace dectest

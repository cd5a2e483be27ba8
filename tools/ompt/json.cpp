// The JSON writer (see json.h).
#include "json.h"

#include <charconv>
#include <cinttypes>
#include <cmath>

namespace loadsum_ompt {
namespace {

// Before each element: the comma after the one before it, and the line break
// asked for.
void element(json_writer& w) {
  if (w.after_key) {
    w.after_key = false;
    return;
  }
  if (w.depth > 0 && w.has_element[w.depth]) std::fputc(',', w.f);
  if (w.depth > 0) w.has_element[w.depth] = true;
  if (w.break_line) {
    w.break_line = false;
    std::fputc('\n', w.f);
    for (unsigned i = 0; i < w.depth; ++i) std::fputc(' ', w.f);
  }
}

void open(json_writer& w, char c) {
  element(w);
  std::fputc(c, w.f);
  if (w.depth + 1 < sizeof w.has_element) ++w.depth;
  w.has_element[w.depth] = false;
}

void close(json_writer& w, char c) {
  w.break_line = false;
  if (w.depth > 0) --w.depth;
  std::fputc(c, w.f);
}

// The length of the well-formed UTF-8 sequence at s (Unicode's table of
// well-formed byte sequences: no overlong form, no surrogate, nothing past
// U+10FFFF), or 0 when there is none.
unsigned utf8_length(const unsigned char* s) {
  const unsigned char c = s[0];
  const auto in = [](unsigned char b, unsigned char lo, unsigned char hi) {
    return b >= lo && b <= hi;
  };
  if (in(c, 0xc2, 0xdf)) return in(s[1], 0x80, 0xbf) ? 2 : 0;
  unsigned char lo = 0x80, hi = 0xbf;
  unsigned n = 0;
  if (c == 0xe0) {
    lo = 0xa0, n = 3;
  } else if (in(c, 0xe1, 0xec) || in(c, 0xee, 0xef)) {
    n = 3;
  } else if (c == 0xed) {
    hi = 0x9f, n = 3;
  } else if (c == 0xf0) {
    lo = 0x90, n = 4;
  } else if (in(c, 0xf1, 0xf3)) {
    n = 4;
  } else if (c == 0xf4) {
    hi = 0x8f, n = 4;
  } else {
    return 0;
  }
  if (!in(s[1], lo, hi)) return 0;
  for (unsigned i = 2; i < n; ++i) {
    if (!in(s[i], 0x80, 0xbf)) return 0;
  }
  return n;
}

}  // namespace

namespace json {

void begin_object(json_writer& w) { open(w, '{'); }
void end_object(json_writer& w) { close(w, '}'); }
void begin_array(json_writer& w) { open(w, '['); }
void end_array(json_writer& w) { close(w, ']'); }

void key(json_writer& w, const char* name) {
  string(w, name);
  std::fputc(':', w.f);
  w.after_key = true;
}

void new_line(json_writer& w) { w.break_line = true; }

void member_address(json_writer& w, const char* name, std::uintptr_t address) {
  char text[2 + 2 * sizeof address + 1];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, address);
  key(w, name);
  string(w, text);
}

void end_text(json_writer& w) { std::fputc('\n', w.f); }

void string(json_writer& w, const char* s) {
  element(w);
  std::FILE* f = w.f;
  std::fputc('"', f);
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p != '\0') {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      std::fputc('\\', f);
      std::fputc(c, f);
      ++p;
    } else if (c < 0x20) {
      std::fprintf(f, "\\u%04x", c);
      ++p;
    } else if (c < 0x80) {
      std::fputc(c, f);
      ++p;
    } else if (const unsigned n = utf8_length(p); n != 0) {
      std::fwrite(p, 1, n, f);
      p += n;
    } else {
      std::fputs("\\ufffd", f);
      ++p;
    }
  }
  std::fputc('"', f);
}

void number(json_writer& w, std::uint64_t n) {
  element(w);
  std::fprintf(w.f, "%llu", static_cast<unsigned long long>(n));
}

void signed_number(json_writer& w, std::int64_t n) {
  element(w);
  std::fprintf(w.f, "%lld", static_cast<long long>(n));
}

void fixed(json_writer& w, double x, int decimals) {
  if (!std::isfinite(x)) {
    null(w);
    return;
  }
  element(w);
  std::fprintf(w.f, "%.*f", decimals, x);
}

void null(json_writer& w) {
  element(w);
  std::fputs("null", w.f);
}

void microseconds(json_writer& w, std::uint64_t ns) {
  element(w);
  std::fprintf(w.f, "%llu.%03u", static_cast<unsigned long long>(ns / 1000),
               static_cast<unsigned>(ns % 1000));
}

void microseconds_between(json_writer& w, std::uint64_t from_ns, std::uint64_t to_ns) {
  // What a reader makes of the two times as microseconds writes them: the
  // double nearest each decimal, which is the quotient's correct rounding.
  const double from = static_cast<double>(from_ns) / 1000.0;
  const double to = static_cast<double>(to_ns) / 1000.0;
  const std::uint64_t span = to_ns > from_ns ? to_ns - from_ns : 0;
  // The span to the nanosecond, where that sums to `to`, as it mostly does.
  if (from + static_cast<double>(span) / 1000.0 == to) {
    microseconds(w, span);
    return;
  }
  // Otherwise the length whose sum with from is to, or where the sums step
  // over to (from's last bits make every sum near it a tie, which rounds to
  // even), the longest whose sum falls short of it. The sum rises with the
  // length; the difference is at most a step or two off.
  double d = to > from ? to - from : 0.0;
  while (d > 0 && from + d > to) d = std::nextafter(d, 0.0);
  while (from + d < to) {
    const double longer = std::nextafter(d, HUGE_VAL);
    if (from + longer > to) break;
    d = longer;
  }
  // The shortest decimal that reads back as d.
  char text[64];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, d);
  element(w);
  std::fwrite(text, 1, static_cast<std::size_t>(r.ptr - text), w.f);
}

}  // namespace json
}  // namespace loadsum_ompt

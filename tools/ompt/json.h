// The one JSON writer of the report and the trace: commas, escaping and every
// number's form are decided here, never by the caller.
//
// Strings are written as UTF-8. A well-formed UTF-8 sequence is copied as it
// is; each byte that does not begin one (a file name in another encoding, a
// cut sequence) becomes U+FFFD, written as \ufffd, so that any strict reader
// takes the text. Quotes, backslashes and control characters are escaped.
#pragma once

#include <cstdint>
#include <cstdio>

namespace loadsum_ompt {

struct json_writer {
  std::FILE* f;
  unsigned depth = 0;         // containers open
  bool has_element[16] = {};  // whether the container at each depth has an element
  bool after_key = false;     // a key was written, its value comes next
  bool break_line = false;    // the next element begins a line of its own
};

namespace json {

void begin_object(json_writer& w);
void end_object(json_writer& w);
void begin_array(json_writer& w);
void end_array(json_writer& w);
// The key of the next member of the object open.
void key(json_writer& w, const char* name);
// The next element begins a line of its own, indented by the depth.
void new_line(json_writer& w);
// Ends the text with a newline.
void end_text(json_writer& w);

void string(json_writer& w, const char* s);
void number(json_writer& w, std::uint64_t n);
void signed_number(json_writer& w, std::int64_t n);
// x with the given number of decimals; null if x is not finite.
void fixed(json_writer& w, double x, int decimals);
void null(json_writer& w);
// ns nanoseconds as microseconds with three decimals, exact: the Trace Event
// Format's unit, to the nanosecond.
void microseconds(json_writer& w, std::uint64_t ns);
// The time from from_ns to to_ns in microseconds, written so that a reader
// that adds it to from_ns as written by microseconds, in binary floating point
// as JavaScript and every JSON reader of doubles does, gets to_ns as written
// by microseconds exactly, or where no length sums to that (the sums of
// successive lengths can step over it, rounding ties to even), the double
// just below it: never past it. Written to three decimals, a span's end would
// often land one unit in the last place past the next span's start.
void microseconds_between(json_writer& w, std::uint64_t from_ns, std::uint64_t to_ns);

// "name":value members of the object open.
inline void member(json_writer& w, const char* name, std::uint64_t n) {
  key(w, name);
  number(w, n);
}
inline void member(json_writer& w, const char* name, const char* s) {
  key(w, name);
  string(w, s);
}
inline void member_fixed(json_writer& w, const char* name, double x, int decimals) {
  key(w, name);
  fixed(w, x, decimals);
}
// A code address as a string of lower-case hexadecimal digits after "0x".
void member_address(json_writer& w, const char* name, std::uintptr_t address);

}  // namespace json

inline double seconds(std::uint64_t ns) { return static_cast<double>(ns) * 1e-9; }

}  // namespace loadsum_ompt

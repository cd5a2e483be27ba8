// Pieces of JSON (see json.h).
#include "json.h"

namespace loadsum_ompt {

void put_string(std::FILE* f, const char* s) {
  std::fputc('"', f);
  for (; *s != '\0'; ++s) {
    const unsigned char ch = static_cast<unsigned char>(*s);
    if (ch == '"' || ch == '\\') {
      std::fprintf(f, "\\%c", ch);
    } else if (ch < 0x20) {
      std::fprintf(f, "\\u%04x", ch);
    } else {
      std::fputc(ch, f);
    }
  }
  std::fputc('"', f);
}

void put_count(std::FILE* f, const char* name, std::uint64_t n) {
  std::fprintf(f, "\"%s\":%llu", name, static_cast<unsigned long long>(n));
}

void put_us(std::FILE* f, const char* name, std::uint64_t ns) {
  std::fprintf(f, "\"%s\":%llu.%03u", name, static_cast<unsigned long long>(ns / 1000),
               static_cast<unsigned>(ns % 1000));
}

}  // namespace loadsum_ompt

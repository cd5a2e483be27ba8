// The tool's JSON writer (tools/ompt/json.cpp) in process: every string it
// writes reaches a strict reader as the characters its bytes are, each byte
// that begins no well-formed UTF-8 sequence as U+FFFD; and a span's length is
// written so that a reader's sum of start and length is the next start.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "../tools/ompt/json.h"

namespace {

using loadsum_ompt::json_writer;

// What the writer makes of one call, as text.
template <typename F>
std::string written(F write) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&buffer, &size);
  if (f == nullptr) throw std::runtime_error("open_memstream failed");
  json_writer w{f};
  write(w);
  std::fclose(f);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

std::string written_string(const std::string& bytes) {
  return written([&](json_writer& w) { loadsum_ompt::json::string(w, bytes.c_str()); });
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// What a reader must get for the bytes, decoded by arithmetic rather than by
// the writer's table of byte ranges: a lead byte's count of high ones gives
// the length, the continuation bytes the value, and the sequence stands only
// where the value needs that length, is no surrogate and is at most U+10FFFF.
// Otherwise its first byte is U+FFFD and decoding goes on at the next.
std::string decoded(const std::string& bytes) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.c_str());
  const std::size_t n = bytes.size();
  static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < n;) {
    unsigned length = 0;
    while (length < 8 && (s[i] & (0x80u >> length)) != 0) ++length;
    if (length == 0) {
      out += static_cast<char>(s[i++]);
      continue;
    }
    bool whole = length >= 2 && length <= 4 && i + length <= n;
    std::uint32_t cp = s[i] & (0x7fu >> length);
    for (unsigned k = 1; whole && k < length; ++k) {
      whole = (s[i + k] & 0xc0) == 0x80;
      cp = cp << 6 | (s[i + k] & 0x3f);
    }
    if (whole && cp >= least[length] && !(cp >= 0xd800 && cp <= 0xdfff) && cp <= 0x10ffff) {
      append_utf8(out, cp);
      i += length;
    } else {
      append_utf8(out, 0xfffd);
      ++i;
    }
  }
  return out;
}

// The string a strict reader (RFC 8259, UTF-8 checked) reads from the text.
std::string read_back(const std::string& text) {
  return nlohmann::json::parse(text).get<std::string>();
}

// Each control character, escaped: a strict reader rejects it raw. The
// quote, the backslash and DEL with them.
TEST(ToolJson, EscapesEveryControlCharacter) {
  for (unsigned c = 1; c < 0x20; ++c) {
    const std::string bytes = {'a', static_cast<char>(c), 'b'};
    std::string read;
    ASSERT_NO_THROW(read = read_back(written_string(bytes))) << "byte " << c;
    EXPECT_EQ(read, bytes) << "byte " << c;
  }
  for (const std::string bytes : {"\"", "\\", "\x7f", "\\\"\\u0000"}) {
    EXPECT_EQ(read_back(written_string(bytes)), bytes) << bytes;
  }
}

// Byte sequences that are not UTF-8, and edges of those that are.
struct utf8_case {
  const char* name;
  const char* bytes;
  const char* read;
};

const utf8_case utf8_cases[] = {
    {"overlong_c0", "\xc0\x80", "\ufffd\ufffd"},
    {"overlong_c1", "\xc1\xbf", "\ufffd\ufffd"},
    {"overlong_three_bytes", "\xe0\x9f\xbf", "\ufffd\ufffd\ufffd"},
    {"overlong_four_bytes", "\xf0\x8f\xbf\xbf", "\ufffd\ufffd\ufffd\ufffd"},
    {"least_two_bytes", "\xc2\x80", "\u0080"},
    {"least_three_bytes", "\xe0\xa0\x80", "\u0800"},
    {"least_four_bytes", "\xf0\x90\x80\x80", "\U00010000"},
    {"first_surrogate", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
    {"last_surrogate", "\xed\xbf\xbf", "\ufffd\ufffd\ufffd"},
    {"before_surrogates", "\xed\x9f\xbf", "\ud7ff"},
    {"after_surrogates", "\xee\x80\x80", "\ue000"},
    {"last_code_point", "\xf4\x8f\xbf\xbf", "\U0010ffff"},
    {"past_last_code_point", "\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
    {"lead_byte_f5", "\xf5\x80\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
    {"lead_byte_ff", "\xff", "\ufffd"},
    {"cut_two_bytes", "\xc3z", "\ufffdz"},
    {"cut_three_bytes", "x\xe2\x82", "x\ufffd\ufffd"},
    {"cut_four_bytes", "\xf0\x9f\x98z", "\ufffd\ufffd\ufffdz"},
    {"lone_continuation", "\x80", "\ufffd"},
    {"five_byte_form", "\xf8\x88\x80\x80\x80", "\ufffd\ufffd\ufffd\ufffd\ufffd"},
};

void PrintTo(const utf8_case& k, std::ostream* os) { *os << k.name; }

class ToolJsonUtf8 : public ::testing::TestWithParam<utf8_case> {};

// The writer's text and the independent decoder agree with the table.
TEST_P(ToolJsonUtf8, ReadsAsUnicodeSays) {
  const utf8_case& k = GetParam();
  EXPECT_EQ(decoded(k.bytes), k.read);
  const std::string text = written_string(k.bytes);
  std::string read;
  ASSERT_NO_THROW(read = read_back(text)) << text;
  EXPECT_EQ(read, k.read) << text;
}

INSTANTIATE_TEST_SUITE_P(ToolJson, ToolJsonUtf8, ::testing::ValuesIn(utf8_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every string of two bytes, and of three and four bytes from each lead byte
// of a longer sequence with each second byte and the edges of the rest,
// written and read back as the decoder reads them.
TEST(ToolJson, EveryShortSequenceReadsAsDecoded) {
  std::vector<std::string> inputs;
  const unsigned char edges[] = {0x7f, 0x80, 0xbf, 0xc0};
  for (unsigned b1 = 1; b1 < 0x100; ++b1) {
    for (unsigned b2 = 1; b2 < 0x100; ++b2) {
      inputs.push_back({static_cast<char>(b1), static_cast<char>(b2)});
      if (b1 < 0xe0) continue;
      for (unsigned char b3 : edges) {
        inputs.push_back({static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3)});
        if (b1 < 0xf0) continue;
        for (unsigned char b4 : edges) {
          inputs.push_back({static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3),
                            static_cast<char>(b4)});
        }
      }
    }
  }
  unsigned wrong = 0;
  for (const std::string& bytes : inputs) {
    const std::string text = written_string(bytes);
    std::string read;
    try {
      read = read_back(text);
    } catch (const nlohmann::json::exception& e) {
      read = std::string("(rejected: ") + e.what() + ")";
    }
    if (read != decoded(bytes) && ++wrong <= 5) {
      ADD_FAILURE() << "bytes " << ::testing::PrintToString(bytes) << " written as " << text
                    << ", read as " << ::testing::PrintToString(read);
    }
  }
  EXPECT_EQ(wrong, 0u) << "of " << inputs.size() << " sequences";
}

}  // namespace

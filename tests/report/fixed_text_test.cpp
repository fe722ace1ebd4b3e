// The fixed-size text: whatever it is given is cut at its capacity, and the bytes after its
// buffer are never touched.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "report/fixed_text.h"

namespace {

// A text of four characters with guard bytes on either side.
struct Guarded {
  char before[8];
  FixedText<4> text;
  char after[8];
};

constexpr char kGuard = '#';

Guarded guarded() {
  Guarded g;
  std::memset(g.before, kGuard, sizeof g.before);
  std::memset(g.text.text, kGuard, sizeof g.text.text);
  std::memset(g.after, kGuard, sizeof g.after);
  return g;
}

bool guards_intact(const Guarded& g) {
  for (char c : g.before)
    if (c != kGuard) return false;
  for (char c : g.after)
    if (c != kGuard) return false;
  return true;
}

TEST(FixedText, SetCutsAtCapacity) {
  const struct {
    std::string_view given;
    const char* kept;
  } cases[] = {
      {"", ""},
      {"ab", "ab"},
      {"abcd", "abcd"},
      {"abcde", "abcd"},
      {std::string_view("ab\0cdef", 7), "ab"},  // a NUL ends the text, as a C string would
      {"a very long text indeed", "a ve"},
  };
  for (const auto& c : cases) {
    Guarded g = guarded();
    g.text.set(c.given);
    EXPECT_STREQ(g.text.c_str(), c.kept) << c.given;
    EXPECT_EQ(g.text.view(), c.kept) << c.given;
    EXPECT_EQ(g.text.empty(), c.kept[0] == '\0') << c.given;
    EXPECT_TRUE(guards_intact(g)) << c.given;
  }
}

TEST(FixedText, FormatCutsAtCapacity) {
  const struct {
    const char* name;
    void (*write)(FixedText<4>& text);
    const char* kept;
  } cases[] = {
      {"empty", [](FixedText<4>& t) { t.format("%s", ""); }, ""},
      {"short", [](FixedText<4>& t) { t.format("%s", "xyz"); }, "xyz"},
      {"exact", [](FixedText<4>& t) { t.format("<%s>", "xy"); }, "<xy>"},
      {"one over", [](FixedText<4>& t) { t.format("<%s>", "xyz"); }, "<xyz"},
      {"number", [](FixedText<4>& t) { t.format("%d", 123456); }, "1234"},
      {"long", [](FixedText<4>& t) { t.format("%s", "a very long text indeed"); }, "a ve"},
  };
  for (const auto& c : cases) {
    Guarded g = guarded();
    c.write(g.text);
    EXPECT_STREQ(g.text.c_str(), c.kept) << c.name;
    EXPECT_TRUE(guards_intact(g)) << c.name;
  }
}

// The 255-character texts of a run keep exactly what the C library's bounded print keeps.
TEST(FixedText, RunTextsKeepWhatABoundedPrintKeeps) {
  for (size_t length : {0u, 1u, 254u, 255u, 256u, 300u, 4096u}) {
    std::string given(length, 'p');
    for (size_t i = 0; i < length; ++i) given[i] = static_cast<char>('a' + i % 26);
    char printed[256];
    std::snprintf(printed, sizeof printed, "%s", given.c_str());
    PathText set;
    set.set(given);
    ErrorDetail formatted;
    formatted.format("%s", given.c_str());
    EXPECT_STREQ(set.c_str(), printed) << length;
    EXPECT_STREQ(formatted.c_str(), printed) << length;
  }
}

}  // namespace

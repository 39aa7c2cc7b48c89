/*
 * Tests validation of gRPC metadata pairs: single inserts that fold keys to lower case and refuse
 * bad keys or values without touching the map, and whole-list building that keeps the last value
 * per key and stops at the first bad pair.
 */
#include "remote_call_client/metadata.h"

#include <gtest/gtest.h>

namespace vireo::remote_call_client {
namespace {

struct Case {
  const char* name;
  std::string key;
  std::string value;
  // "" when accepted, else the expected display text of the error.
  const char* error;
};

// Refused keys are empty ones, those with spaces or "!", pseudo headers, and any "-bin" suffix in
// any case. Accepted values are printable ASCII including spaces, or empty. Control characters,
// DEL, tab and non-ASCII bytes are refused. Errors quote the key as given, before folding.
TEST(Metadata, InsertValidatesKeysAndValues) {
  const Case cases[] = {
      {"upper case is folded", "X-Trace", "1", ""},
      {"dots and underscores", "a.b_c-d", "v", ""},
      {"binary suffix", "x-data-bin", "v", "invalid metadata key `x-data-bin`: invalid gRPC metadata key name"},
      {"binary suffix, any case", "X-Data-BIN", "v", "invalid metadata key `X-Data-BIN`: invalid gRPC metadata key name"},
      {"empty key", "", "v", "invalid metadata key ``: invalid gRPC metadata key name"},
      {"space in key", "a b", "v", "invalid metadata key `a b`: invalid gRPC metadata key name"},
      {"pseudo header", ":path", "v", "invalid metadata key `:path`: invalid gRPC metadata key name"},
      // HTTP token characters that the gRPC core refuses (it would abort the process).
      {"bang", "x!y", "v", "invalid metadata key `x!y`: invalid gRPC metadata key name"},
      {"printable value with spaces", "k", " a b ~", ""},
      {"empty value", "k", "", ""},
      {"line feed", "k", "a\nb", "invalid metadata value for `k`: failed to parse metadata value"},
      {"nul", "k", std::string("a\0b", 3), "invalid metadata value for `k`: failed to parse metadata value"},
      {"delete", "k", "a\x7f", "invalid metadata value for `k`: failed to parse metadata value"},
      // Valid in HTTP, but refused by the gRPC core when a call starts.
      {"tab", "k", "a\tb", "invalid metadata value for `k`: failed to parse metadata value"},
      {"non-ASCII", "k", "caf\xc3\xa9", "invalid metadata value for `k`: failed to parse metadata value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderMap map;
    auto inserted = insert_metadata(map, c.key, c.value);
    // An empty expected error text marks a case that must be accepted.
    if (*c.error == '\0') {
      ASSERT_TRUE(inserted.has_value());
      std::string folded = c.key;
      for (char& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      ASSERT_NE(map.find(folded), nullptr);
      EXPECT_EQ(*map.find(folded), c.value);
    } else {
      ASSERT_FALSE(inserted.has_value());
      EXPECT_EQ(inserted.error().display(), c.error);
      // A refused pair leaves the map untouched.
      EXPECT_TRUE(map.empty());
    }
  }
}

// "X-A" folds onto "x-a" and replaces its value while the entry keeps its first position.
TEST(Metadata, LastValueOfARepeatedKeyWins) {
  auto map = metadata_map({{"x-a", "1"}, {"X-A", "2"}, {"x-b", "3"}});
  ASSERT_TRUE(map.has_value());
  ASSERT_EQ(map->entries().size(), 2u);
  EXPECT_EQ(map->entries()[0], (HeaderMap::Entry{"x-a", "2"}));
  EXPECT_EQ(map->entries()[1], (HeaderMap::Entry{"x-b", "3"}));
}

// The "x-bin" pair after the first bad key is never reached, so only "bad key" is reported.
TEST(Metadata, MapStopsAtFirstError) {
  auto map = metadata_map({{"ok", "1"}, {"bad key", "2"}, {"x-bin", "3"}});
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().display(), "invalid metadata key `bad key`: invalid gRPC metadata key name");
}

}  // namespace
}  // namespace vireo::remote_call_client

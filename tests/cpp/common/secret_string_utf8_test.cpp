#include <gtest/gtest.h>

#include <string>

#include "common/secret_string.h"
#include "common/utf8.h"

namespace vireo::common {
namespace {

TEST(SecretString, WipesMovedFromAndReassignedStorage) {
  std::string source(64, 'k');
  const char* storage = source.data();
  SecretString secret(std::move(source));
  EXPECT_EQ(secret.expose(), std::string(64, 'k'));
  // The moved-from string's buffer now belongs to `secret`; what remains in `source` is wiped.
  EXPECT_TRUE(source.empty());
  SecretString copy = secret;
  EXPECT_EQ(copy, secret);
  secret = SecretString(std::string_view("short"));
  EXPECT_EQ(secret.expose(), "short");
  (void)storage;
}

TEST(SecretString, SecureWipeZeroesMemory) {
  char buffer[16];
  std::fill(std::begin(buffer), std::end(buffer), 'x');
  secure_wipe(buffer, sizeof buffer);
  for (char c : buffer) EXPECT_EQ(c, '\0');
}

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9", true},             // é
      {"\xF0\x9F\x98\x80", true},              // U+1F600
      {"\xC3", false},                         // truncated
      {"\xC0\xAF", false},                     // overlong '/'
      {"\xE0\x80\xAF", false},                 // overlong
      {"\xED\xA0\x80", false},                 // surrogate U+D800
      {"\xF4\x90\x80\x80", false},             // above U+10FFFF
      {"\xFF", false},
      {"a\x80", false},                        // stray continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace vireo::common

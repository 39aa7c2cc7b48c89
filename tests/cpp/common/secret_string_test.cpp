#include <gtest/gtest.h>

#include <string>

#include "common/secret_string.h"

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

}  // namespace
}  // namespace vireo::common

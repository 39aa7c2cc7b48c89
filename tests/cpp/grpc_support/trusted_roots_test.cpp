#include "grpc_support/trusted_roots.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "../common/distribution_layouts.h"
#include "../common/scoped_env.h"
#include "../common/temp_directory.h"

namespace vireo::grpc_support {
namespace {

namespace fs = std::filesystem;

using common::testing::ScopedEnv;

std::string certificate(const std::string& body) {
  return "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----";
}

class TrustedRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vireo_roots_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "certs");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  fs::path dir_;
};

TEST_F(TrustedRoots, CertFileKeepsOnlyCertificateBlocks) {
  write(dir_ / "bundle.pem", "junk\n" + certificate("AAA") + "\n-----BEGIN PRIVATE KEY-----\nKKK\n-----END PRIVATE KEY-----\n" +
                                 certificate("BBB") + "\n");
  ScopedEnv file("SSL_CERT_FILE", (dir_ / "bundle.pem").string());
  ScopedEnv directory("SSL_CERT_DIR", std::nullopt);
  auto pem = load_trusted_roots_pem();
  ASSERT_TRUE(pem.has_value()) << pem.error();
  EXPECT_EQ(*pem, certificate("AAA") + "\n" + certificate("BBB") + "\n");
}

TEST_F(TrustedRoots, CertDirectoriesAreReadInNameOrder) {
  write(dir_ / "certs" / "b.pem", certificate("B"));
  write(dir_ / "certs" / "a.0", certificate("A"));
  write(dir_ / "certs" / "notes.txt", "no certificate here");
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv directory("SSL_CERT_DIR", (dir_ / "missing").string() + ":" + (dir_ / "certs").string());
  auto pem = load_trusted_roots_pem();
  ASSERT_TRUE(pem.has_value()) << pem.error();
  EXPECT_EQ(*pem, certificate("A") + "\n" + certificate("B") + "\n");
}

TEST_F(TrustedRoots, ExplicitLocationsReplaceTheSystemStore) {
  write(dir_ / "empty.pem", "nothing");
  {
    ScopedEnv file("SSL_CERT_FILE", (dir_ / "empty.pem").string());
    ScopedEnv directory("SSL_CERT_DIR", std::nullopt);
    auto pem = load_trusted_roots_pem();
    ASSERT_FALSE(pem.has_value());
    EXPECT_EQ(pem.error(), "no certificates found in SSL_CERT_FILE or SSL_CERT_DIR");
  }
  {
    ScopedEnv file("SSL_CERT_FILE", (dir_ / "absent.pem").string());
    ScopedEnv directory("SSL_CERT_DIR", std::nullopt);
    auto pem = load_trusted_roots_pem();
    ASSERT_FALSE(pem.has_value());
    EXPECT_TRUE(pem.error().starts_with("cannot read SSL_CERT_FILE ")) << pem.error();
  }
}

TEST_F(TrustedRoots, SystemStoreWhenNothingIsSet) {
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv directory("SSL_CERT_DIR", std::nullopt);
  if (!fs::exists("/etc/ssl/certs")) GTEST_SKIP() << "no system certificate store";
  auto pem = load_trusted_roots_pem();
  ASSERT_TRUE(pem.has_value()) << pem.error();
  EXPECT_TRUE(pem->starts_with("-----BEGIN CERTIFICATE-----"));
}

TEST(TrustedRootsOfADistribution, TheSystemStoreIsReadWhereverItIsKept) {
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv directory("SSL_CERT_DIR", std::nullopt);
  const std::string pem = "# a comment line\n" + certificate("CCC") + "\n";
  for (const common::testing::DistributionLayout& layout : common::testing::kDistributionLayouts) {
    SCOPED_TRACE(layout.name);
    common::testing::TempDirectory root;
    common::testing::lay_out(root.path(), layout, pem);
    auto roots = load_trusted_roots_pem(root.path());
    if (layout.bundle.empty() && layout.directory.empty()) {
      ASSERT_FALSE(roots.has_value());
      EXPECT_EQ(roots.error(), "no trusted root certificates found on this system");
      continue;
    }
    ASSERT_TRUE(roots.has_value()) << roots.error();
    // The bundle alone, or failing that every certificate file of the directory (one here, as the
    // README.pem of the directory-only layout has the same certificate: two blocks).
    std::string expected = certificate("CCC") + "\n";
    if (layout.bundle.empty()) expected += expected;
    EXPECT_EQ(*roots, expected);
  }
}

}  // namespace
}  // namespace vireo::grpc_support

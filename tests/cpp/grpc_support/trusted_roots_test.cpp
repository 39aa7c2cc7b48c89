#include "grpc_support/trusted_roots.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace vireo::grpc_support {
namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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

}  // namespace
}  // namespace vireo::grpc_support

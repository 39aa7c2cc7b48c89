#include "common/trust_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "distribution_layouts.h"
#include "scoped_env.h"
#include "temp_directory.h"

namespace vireo::common {
namespace {

using testing::DistributionLayout;
using testing::kDistributionLayouts;
using testing::ScopedEnv;
using testing::TempDirectory;

TEST(TrustStore, EachDistributionsStoreIsFoundUnderTheRoot) {
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv directory("SSL_CERT_DIR", std::nullopt);
  for (const DistributionLayout& layout : kDistributionLayouts) {
    SCOPED_TRACE(layout.name);
    TempDirectory root;
    testing::lay_out(root.path(), layout, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    TrustStore store = locate_trust_store(root.path());
    EXPECT_EQ(store.bundle, layout.bundle.empty() ? "" : root.path() + layout.bundle);
    std::vector<std::string> directories;
    if (!layout.directory.empty()) directories.push_back(root.path() + layout.directory);
    EXPECT_EQ(store.directories, directories);
    bool found = !layout.bundle.empty() || !layout.directory.empty();
    EXPECT_EQ(store.origin, found ? TrustStore::Origin::system : TrustStore::Origin::none);
  }
}

TEST(TrustStore, TheEnvironmentReplacesTheSystemStore) {
  struct Case {
    const char* name;
    std::optional<std::string> cert_file;
    std::optional<std::string> cert_dir;
    TrustStore::Origin origin;
    std::string bundle;
    std::vector<std::string> directories;
  };
  const Case cases[] = {
      {"file only, even when missing", "/missing/bundle.pem", std::nullopt, TrustStore::Origin::environment,
       "/missing/bundle.pem", {}},
      {"directory list, empty entries dropped", std::nullopt, ":/a::/b:", TrustStore::Origin::environment, "",
       {"/a", "/b"}},
      {"both", "/x.pem", "/d", TrustStore::Origin::environment, "/x.pem", {"/d"}},
      {"empty values count as unset", "", "", TrustStore::Origin::system, "@/etc/ssl/certs/ca-certificates.crt",
       {"@/etc/ssl/certs"}},
  };
  TempDirectory root;
  testing::lay_out(root.path(), kDistributionLayouts.front(), "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n");
  auto rooted = [&](const std::string& path) { return path.starts_with("@") ? root.path() + path.substr(1) : path; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.cert_file);
    ScopedEnv directory("SSL_CERT_DIR", c.cert_dir);
    TrustStore store = locate_trust_store(root.path());
    EXPECT_EQ(store.origin, c.origin);
    EXPECT_EQ(store.bundle, rooted(c.bundle));
    std::vector<std::string> directories;
    for (const auto& d : c.directories) directories.push_back(rooted(d));
    EXPECT_EQ(store.directories, directories);
  }
}

TEST(TrustStore, WithoutAPrefixTheMachinesOwnStoreIsFound) {
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv directory("SSL_CERT_DIR", std::nullopt);
  const std::string debian_bundle = "/etc/ssl/certs/ca-certificates.crt";
  std::error_code ec;
  if (std::filesystem::file_size(debian_bundle, ec) == 0 || ec) GTEST_SKIP() << "not a Debian-like certificate store";
  TrustStore store = locate_trust_store();
  EXPECT_EQ(store.origin, TrustStore::Origin::system);
  EXPECT_EQ(store.bundle, debian_bundle);
}

}  // namespace
}  // namespace vireo::common

// How the common Linux distributions lay out their trusted root certificates, as tables of files
// and links to recreate under a temporary root (the `root_prefix` of the trust-store search).
//
//   for (const auto& layout : kDistributionLayouts) {
//     TempDirectory root;
//     lay_out(root.path(), layout, pem);        // every bundle and hashed file holds `pem`
//     ... locate_trust_store(root.path()) finds layout.bundle and layout.directory ...
//   }
//
// Links are relative where the distribution's are, so that they resolve inside the root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vireo::common::testing {

struct LayoutEntry {
  enum class Kind {
    file,   // holds the certificates
    empty,  // an empty file
    link,   // a symbolic link to `target`
  };
  Kind kind;
  std::string path;  // absolute on the distribution, so under the root here
  std::string target = {};
};

struct DistributionLayout {
  std::string name;
  std::vector<LayoutEntry> entries;
  std::string bundle;     // the bundle the search must find ("" for none), without the root
  std::string directory;  // the certificate directory it must find ("" for none), without the root
};

using Kind = LayoutEntry::Kind;

inline const std::vector<DistributionLayout> kDistributionLayouts = {
    {"Debian/Ubuntu",
     {{Kind::file, "/etc/ssl/certs/ca-certificates.crt"},
      {Kind::file, "/etc/ssl/certs/1a2b3c4d.0"},
      {Kind::link, "/usr/lib/ssl/certs", "../../../etc/ssl/certs"}},
     "/etc/ssl/certs/ca-certificates.crt",
     "/etc/ssl/certs"},
    {"Fedora/RHEL",
     {{Kind::file, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
      {Kind::link, "/etc/pki/tls/certs/ca-bundle.crt", "../../ca-trust/extracted/pem/tls-ca-bundle.pem"},
      {Kind::file, "/etc/pki/ca-trust/extracted/pem/directory-hash/1a2b3c4d.0"},
      // Holds bundles only, no hashed names: not a certificate directory.
      {Kind::link, "/etc/ssl/certs", "../pki/tls/certs"}},
     "/etc/pki/tls/certs/ca-bundle.crt",
     "/etc/pki/ca-trust/extracted/pem/directory-hash"},
    {"Fedora/RHEL, extracted store only",
     {{Kind::file, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}},
     "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
     ""},
    {"openSUSE/SLES",
     {{Kind::file, "/var/lib/ca-certificates/ca-bundle.pem"},
      {Kind::link, "/etc/ssl/ca-bundle.pem", "../../var/lib/ca-certificates/ca-bundle.pem"},
      {Kind::file, "/var/lib/ca-certificates/pem/1a2b3c4d.0"},
      {Kind::link, "/etc/ssl/certs", "../../var/lib/ca-certificates/pem"}},
     "/etc/ssl/ca-bundle.pem",
     "/etc/ssl/certs"},
    {"Alpine",
     {{Kind::file, "/etc/ssl/certs/ca-certificates.crt"},
      {Kind::link, "/etc/ssl/cert.pem", "certs/ca-certificates.crt"},
      {Kind::file, "/etc/ssl/certs/1a2b3c4d.0"}},
     "/etc/ssl/certs/ca-certificates.crt",
     "/etc/ssl/certs"},
    {"Alpine, LibreSSL's bundle only",
     {{Kind::file, "/etc/ssl/cert.pem"}},
     "/etc/ssl/cert.pem",
     ""},
    {"hashed directory only",
     {{Kind::file, "/etc/ssl/certs/1a2b3c4d.0"}, {Kind::file, "/etc/ssl/certs/README.pem"}},
     "",
     "/etc/ssl/certs"},
    {"empty and dangling candidates are passed over",
     {{Kind::empty, "/etc/ssl/certs/ca-certificates.crt"},
      {Kind::link, "/etc/pki/tls/certs/ca-bundle.crt", "/nonexistent/vireo/tls-ca-bundle.pem"},
      {Kind::file, "/etc/ssl/ca-bundle.pem"},
      {Kind::link, "/etc/ssl/certs/1a2b3c4d.0", "/nonexistent/vireo/1a2b3c4d.0"}},
     "/etc/ssl/ca-bundle.pem",
     ""},
    {"no store at all", {{Kind::file, "/etc/ssl/openssl.cnf"}}, "", ""},
};

// Creates `layout` under `root`; every certificate file holds `pem`.
inline void lay_out(const std::string& root, const DistributionLayout& layout, const std::string& pem) {
  namespace fs = std::filesystem;
  for (const LayoutEntry& entry : layout.entries) {
    fs::path path = root + entry.path;
    fs::create_directories(path.parent_path());
    switch (entry.kind) {
      case Kind::file: std::ofstream(path) << pem; break;
      case Kind::empty: std::ofstream{path}; break;
      case Kind::link: fs::create_symlink(entry.target, path); break;
    }
  }
}

}  // namespace vireo::common::testing

// Where the root certificates that TLS connections trust are kept: one search shared by the gRPC
// channels and the HTTP client, so that both trust the same store.
//
//   common::TrustStore store = common::locate_trust_store();
//   if (!store.bundle.empty()) { ...read the PEM bundle... }
//   for (const std::string& directory : store.directories) { ...certificates under hashed names... }
//
// The search, in order:
//   - SSL_CERT_FILE and/or SSL_CERT_DIR (a ':'-separated list of directories), when either is set
//     and not empty: exactly those locations, whether or not they exist (reading them is the
//     caller's job, and so is reporting what cannot be read);
//   - otherwise the operating system's store: the first bundle file that exists and is not empty
//     among the usual places of Debian/Ubuntu, Fedora/RHEL, openSUSE/SLES, Alpine and Arch, and
//     the first of their certificate directories that holds certificates under hashed names.
//     A library's compiled-in default names only its build machine's layout, which is why the
//     clients set these explicitly instead of relying on it.
// Nothing is cached: a change of the environment applies to the next call.
//
// `root_prefix` is prepended to the system's places (never to the environment's): tests point it at
// a directory laid out like a distribution's. Symbolic links are followed, so an absolute link
// reaches outside the prefix, as it would on that system.
//
// Thread safety: reads the environment and the file system only; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vireo::common {

struct TrustStore {
  enum class Origin {
    none,         // nothing set and nothing found: the caller falls back to its library's default
    environment,  // SSL_CERT_FILE / SSL_CERT_DIR
    system,       // found among the distributions' usual places
  };
  Origin origin = Origin::none;
  // A PEM file of certificates; empty when there is none.
  std::string bundle;
  // Directories of certificates (OpenSSL's hashed layout), in the order they are searched.
  std::vector<std::string> directories;
};

[[nodiscard]] TrustStore locate_trust_store(std::string_view root_prefix = {});

}  // namespace vireo::common

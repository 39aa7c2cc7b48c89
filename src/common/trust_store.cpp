#include "common/trust_store.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vireo::common {
namespace {

namespace fs = std::filesystem;

// Most specific first: a distribution's canonical bundle before the compatibility names that
// others also carry.
constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS, Amazon Linux
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL: what the line above links to
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/var/lib/ca-certificates/ca-bundle.pem",             // openSUSE, SLES: what the line above links to
    "/etc/ssl/cert.pem",                                  // Alpine, Arch, LibreSSL's default
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
};
constexpr const char* kSystemDirectories[] = {
    "/etc/ssl/certs",                                  // Debian, Ubuntu, openSUSE, SLES, Alpine, Arch
    "/etc/pki/ca-trust/extracted/pem/directory-hash",  // Fedora, RHEL 9
    "/var/lib/ca-certificates/pem",                    // openSUSE, SLES
    "/etc/pki/tls/certs",                              // Fedora, RHEL
};

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::vector<std::string> split_directories(std::string_view list) {
  std::vector<std::string> directories;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) directories.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return directories;
}

bool is_non_empty_file(const std::string& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);  // follows links; a dangling one is no file
  if (ec || !fs::is_regular_file(status)) return false;
  auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

// OpenSSL looks certificates up in a directory by subject hash ("1a2b3c4d.0"); a directory
// without such names (Fedora's /etc/pki/tls/certs holds only bundles) cannot serve as one.
bool is_hashed_name(std::string_view name) {
  auto dot = name.find('.');
  if (dot != 8 || dot + 1 == name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (i < dot ? !hex : i > dot && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool holds_hashed_certificates(const std::string& path) {
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (is_hashed_name(it->path().filename().native()) && it->is_regular_file(entry_ec)) return true;
  }
  return false;
}

}  // namespace

TrustStore locate_trust_store(std::string_view root_prefix) {
  TrustStore store;
  const char* cert_file = non_empty_env("SSL_CERT_FILE");
  const char* cert_dir = non_empty_env("SSL_CERT_DIR");
  if (cert_file != nullptr || cert_dir != nullptr) {
    store.origin = TrustStore::Origin::environment;
    if (cert_file != nullptr) store.bundle = cert_file;
    if (cert_dir != nullptr) store.directories = split_directories(cert_dir);
    return store;
  }
  const std::string prefix(root_prefix);
  for (const char* bundle : kSystemBundles) {
    if (std::string path = prefix + bundle; is_non_empty_file(path)) {
      store.bundle = std::move(path);
      break;
    }
  }
  for (const char* directory : kSystemDirectories) {
    if (std::string path = prefix + directory; holds_hashed_certificates(path)) {
      store.directories.push_back(std::move(path));
      break;
    }
  }
  if (!store.bundle.empty() || !store.directories.empty()) store.origin = TrustStore::Origin::system;
  return store;
}

}  // namespace vireo::common

#include "grpc_support/trusted_roots.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace vireo::grpc_support {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
// Files in certificate directories larger than this are not certificates worth reading.
constexpr std::uintmax_t kMaxDirectoryEntrySize = 1 << 20;

constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7+
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine, macOS-like layouts
};
constexpr const char* kSystemDirectories[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// Appends every complete certificate block of `text` to `pem`; returns how many were found.
int append_certificates(std::string_view text, std::string& pem) {
  int found = 0;
  std::size_t position = 0;
  while ((position = text.find(kBegin, position)) != std::string_view::npos) {
    auto end = text.find(kEnd, position);
    if (end == std::string_view::npos) break;
    end += kEnd.size();
    pem.append(text.substr(position, end - position));
    pem.push_back('\n');
    ++found;
    position = end;
  }
  return found;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::strerror(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

int append_directory(const std::string& directory, std::string& pem) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec)) continue;  // follows symlinks (hashed names)
    if (entry.file_size(entry_ec) > kMaxDirectoryEntrySize || entry_ec) continue;
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());  // a stable order makes failures reproducible
  int found = 0;
  for (const auto& file : files) {
    if (auto text = read_file(file.string())) found += append_certificates(*text, pem);
  }
  return found;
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

}  // namespace

std::expected<std::string, std::string> load_trusted_roots_pem() {
  const char* cert_file = std::getenv("SSL_CERT_FILE");
  const char* cert_dir = std::getenv("SSL_CERT_DIR");
  const bool file_set = cert_file != nullptr && *cert_file != '\0';
  const bool dir_set = cert_dir != nullptr && *cert_dir != '\0';
  std::string pem;
  if (file_set || dir_set) {
    int found = 0;
    if (file_set) {
      auto text = read_file(cert_file);
      if (!text) return std::unexpected("cannot read SSL_CERT_FILE " + std::string(cert_file) + ": " + text.error());
      found += append_certificates(*text, pem);
    }
    if (dir_set) {
      for (const auto& directory : split_directories(cert_dir)) found += append_directory(directory, pem);
    }
    if (found == 0) return std::unexpected("no certificates found in SSL_CERT_FILE or SSL_CERT_DIR");
    return pem;
  }
  for (const char* bundle : kSystemBundles) {
    if (auto text = read_file(bundle); text && append_certificates(*text, pem) > 0) return pem;
  }
  for (const char* directory : kSystemDirectories) {
    if (append_directory(directory, pem) > 0) return pem;
  }
  return std::unexpected("no trusted root certificates found on this system");
}

}  // namespace vireo::grpc_support

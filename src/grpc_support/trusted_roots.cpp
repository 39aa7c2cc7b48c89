/*
 * Collects PEM certificate blocks from the store that common::locate_trust_store picks. For a
 * store chosen by environment variables, every named bundle and directory is read, and an
 * unreadable bundle is an error. Otherwise the first system source that yields a certificate ends
 * the search. Directory files are read in sorted path order, and non-regular, oversized or
 * unreadable files are passed over.
 */
#include "grpc_support/trusted_roots.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/trust_store.h"

namespace vireo::grpc_support {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
// Files in certificate directories larger than this are not certificates worth reading.
constexpr std::uintmax_t kMaxDirectoryEntrySize = 1 << 20;

// Appends every complete certificate block of `text` to `pem`; returns how many were found.
int append_certificates(std::string_view text, std::string& pem) {
  int found = 0;
  std::size_t position = 0;
  // A BEGIN with no END after it stops the scan, and earlier blocks stay appended. The newline
  // after each block keeps concatenated blocks apart.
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
  // A directory that cannot be opened sets ec and yields no entries, so it contributes zero
  // certificates.
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec)) continue;  // follows symlinks (hashed names)
    // A failure to read the size also skips the entry; the limit is 1 MiB (1048576 bytes).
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

}  // namespace

std::expected<std::string, std::string> load_trusted_roots_pem(std::string_view root_prefix) {
  const common::TrustStore store = common::locate_trust_store(root_prefix);
  std::string pem;
  if (store.origin == common::TrustStore::Origin::environment) {
    int found = 0;
    if (!store.bundle.empty()) {
      auto text = read_file(store.bundle);
      if (!text) return std::unexpected("cannot read SSL_CERT_FILE " + store.bundle + ": " + text.error());
      found += append_certificates(*text, pem);
    }
    for (const auto& directory : store.directories) found += append_directory(directory, pem);
    // Zero certificates across the named locations is an error rather than an empty trust list.
    if (found == 0) return std::unexpected("no certificates found in SSL_CERT_FILE or SSL_CERT_DIR");
    return pem;
  }
  if (!store.bundle.empty()) {
    // An unreadable bundle, or one without certificates, falls through to the directories; the
    // first directory with any certificate ends the search.
    if (auto text = read_file(store.bundle); text && append_certificates(*text, pem) > 0) return pem;
  }
  for (const auto& directory : store.directories) {
    if (append_directory(directory, pem) > 0) return pem;
  }
  return std::unexpected("no trusted root certificates found on this system");
}

}  // namespace vireo::grpc_support

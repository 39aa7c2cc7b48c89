// The root certificates that TLS channels trust, as PEM text for grpc::SslCredentials.
//
// gRPC reads neither SSL_CERT_FILE nor SSL_CERT_DIR, and its own default names one build machine's
// layout, so the store is located here (common/trust_store.h, the search the HTTP client uses
// too) and the result is passed to it explicitly:
//   - when SSL_CERT_FILE and/or SSL_CERT_DIR (a ':'-separated list of directories) is set, the
//     certificates of exactly those locations are trusted;
//   - otherwise the operating system's bundle (the usual places of Debian, Fedora, openSUSE,
//     Alpine...), or failing that its certificate directory.
// Only "BEGIN CERTIFICATE" blocks are kept, so keys or other PEM blocks in a bundle are ignored.
// Read on every call (environment changes take effect for the next channel).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vireo::grpc_support {

// The concatenated PEM certificates, or an error text when none could be found. `root_prefix` is
// prepended to the system's places (see `common::locate_trust_store`); tests only.
[[nodiscard]] std::expected<std::string, std::string> load_trusted_roots_pem(std::string_view root_prefix = {});

}  // namespace vireo::grpc_support

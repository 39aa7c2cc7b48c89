/*
 * Splits an engine URL into a channel target and a TLS flag. Local prefixes are plaintext,
 * otherwise the scheme decides, and everything from the first slash after the authority is cut.
 */
#include "service_auth/grpc_engine_target.h"

namespace vireo::service_auth {
namespace {

std::string_view up_to_first_slash(std::string_view text) {
  auto slash = text.find('/');
  return slash == std::string_view::npos ? text : text.substr(0, slash);
}

}  // namespace

GrpcEngineTarget grpc_engine_target_from_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.starts_with("localhost") || url.starts_with("127.0.0.1") || url.starts_with("10.")) {
    return {std::string(up_to_first_slash(url)), false};
  }
  bool use_tls = true;
  std::string_view remainder = url;
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    use_tls = url.substr(0, sep) != "http";
    remainder = url.substr(sep + 3);
  }
  return {std::string(up_to_first_slash(remainder)), use_tls};
}

}  // namespace vireo::service_auth

/*
 * Writes the authorization and server headers on outgoing calls, taking the value either from a
 * fixed exchange-token string or from the shared cell's current working token.
 */
#include "service_auth/interceptors.h"

namespace vireo::service_auth {

void BearerInterceptor::call(HeaderMap& headers) const {
  headers.set(kAuthorizationHeader, std::string(header_value_.expose()));
  headers.set(kServerHeader, kServerHeaderValue);
}

std::expected<void, InterceptorRejection> WorkingTokenInterceptor::call(HeaderMap& headers) const {
  auto value = cell_->get();
  // An empty cell means no refresh has succeeded yet, so the call is refused instead of being sent
  // without credentials.
  if (!value) return std::unexpected(InterceptorRejection{16, "working token not yet available"});
  headers.set(kAuthorizationHeader, std::string(value->expose()));
  headers.set(kServerHeader, kServerHeaderValue);
  return {};
}

}  // namespace vireo::service_auth

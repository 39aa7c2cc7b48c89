// ExchangeTokenProvider: trades a long-lived exchange token at the platform's auth service for
// short-lived working tokens and keeps the current one in a WorkingTokenCell.
//
//   auto built = ExchangeTokenProviderBuilder(endpoint, SecretString(token))
//                    .requested_permissions({2, 3})
//                    .build();                          // -> provider + cell
//   built->provider->refresh_once(token);              // first token, synchronously
//   std::move(*built->provider).run(shutdown);          // background loop until `shutdown`
//
// Thread safety: `refresh_once` and `run` must not run concurrently with each other (the owner
// does the first refresh before starting `run`). The cell may be read from any thread meanwhile.
// Time and pauses come from an injectable common::Clock so tests need not wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cancellation.h"
#include "common/clock.h"
#include "common/secret_string.h"
#include "service_auth/auth_client.h"
#include "service_auth/early_refresh.h"
#include "service_auth/working_token_cell.h"

namespace vireo::service_auth {

// A working token is refreshed this long before it expires.
inline constexpr std::chrono::seconds kRefreshMargin{300};
inline constexpr const char* kLogTarget = "vireo_service_auth";

class ExchangeTokenProvider;

struct BuiltProvider {
  std::unique_ptr<ExchangeTokenProvider> provider;
  std::shared_ptr<WorkingTokenCell> cell;
};

class ExchangeTokenProviderBuilder {
 public:
  ExchangeTokenProviderBuilder(std::string auth_endpoint, common::SecretString exchange_token);

  ExchangeTokenProviderBuilder& requested_permissions(std::vector<std::int32_t> permissions);
  ExchangeTokenProviderBuilder& user_agent(std::string user_agent);
  ExchangeTokenProviderBuilder& rpc_timeout(std::chrono::nanoseconds timeout);
  ExchangeTokenProviderBuilder& retry_interval(std::chrono::nanoseconds interval);
  // The clock for expiry arithmetic and the refresh loop's pauses (null: the real one).
  ExchangeTokenProviderBuilder& clock(std::shared_ptr<const common::Clock> clock);

  // Builds the provider and an empty cell (shared with the provider). Fails with
  // "invalid exchange token provider configuration: <cause>". Consumes the builder: the exchange
  // token is wiped either way.
  [[nodiscard]] std::expected<BuiltProvider, std::string> build();

 private:
  AuthClientSettings settings_;
  common::SecretString exchange_token_;
  std::vector<std::int32_t> requested_permissions_;
  std::chrono::nanoseconds retry_interval_ = std::chrono::seconds(30);
  std::shared_ptr<const common::Clock> clock_ = common::Clock::real();
};

class ExchangeTokenProvider {
 public:
  ExchangeTokenProvider(std::unique_ptr<AuthClient> auth_client, std::vector<std::int32_t> requested_permissions,
                        std::chrono::nanoseconds retry_interval, std::shared_ptr<WorkingTokenCell> cell,
                        std::shared_ptr<const common::Clock> clock);

  // Fetches one working token and publishes "Bearer <token>" in the cell. On failure the cell and
  // the refresh deadline keep their values. Errors: the auth call's status text,
  // "GetInternalWorkingToken: missing expires_at" / "...: invalid expiration",
  // "working token is empty or expired", "working token contains invalid header characters".
  [[nodiscard]] std::expected<void, std::string> refresh_once(const common::CancellationToken& cancel);

  // Refreshes kRefreshMargin before each expiry (at once when less remains), pauses
  // `retry_interval` after a failure, and returns when `shutdown` is cancelled. With `early`, a
  // request made there ends the wait for the expiry at once (not the pause after a failure).
  void run(const common::CancellationToken& shutdown, EarlyRefresh* early = nullptr) &&;

  // When the current working token expires (monotonic). Starts at the build instant.
  [[nodiscard]] std::chrono::steady_clock::time_point refresh_deadline() const noexcept { return refresh_deadline_; }

 private:
  std::unique_ptr<AuthClient> auth_client_;
  std::vector<std::int32_t> requested_permissions_;
  std::chrono::nanoseconds retry_interval_;
  std::shared_ptr<WorkingTokenCell> cell_;
  std::shared_ptr<const common::Clock> clock_;
  std::chrono::steady_clock::time_point refresh_deadline_;
};

}  // namespace vireo::service_auth

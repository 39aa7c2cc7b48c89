/*
 * Keeps a working token in a shared cell, fetched from the auth service with the exchange token.
 * The builder collects settings and builds the AuthClient. refresh_once fetches and checks a
 * token, stores it and sets the next refresh deadline. run loops: wait until a margin before that
 * deadline, or until woken early, then refresh, pausing `retry_interval_` after a failure. A
 * shutdown ends the loop.
 */
#include "service_auth/exchange_token_provider.h"

#include "common/duration_text.h"
#include "common/logging.h"
#include "service_auth/expiry.h"

namespace vireo::service_auth {
namespace {

// `start + span`, saturating at the clock's end instead of overflowing.
std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point start,
                                                     std::chrono::nanoseconds span) {
  // Example: with 10 ticks left before time_point::max(), a span of 12 ticks returns max() instead
  // of overflowing.
  const auto room = std::chrono::steady_clock::time_point::max() - start;
  if (span >= room) return std::chrono::steady_clock::time_point::max();
  return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
}

}  // namespace

ExchangeTokenProviderBuilder::ExchangeTokenProviderBuilder(std::string auth_endpoint,
                                                           common::SecretString exchange_token)
    : exchange_token_(std::move(exchange_token)) {
  settings_.auth_endpoint = std::move(auth_endpoint);
}

ExchangeTokenProviderBuilder& ExchangeTokenProviderBuilder::requested_permissions(
    std::vector<std::int32_t> permissions) {
  requested_permissions_ = std::move(permissions);
  return *this;
}
ExchangeTokenProviderBuilder& ExchangeTokenProviderBuilder::user_agent(std::string user_agent) {
  settings_.user_agent = std::move(user_agent);
  return *this;
}
ExchangeTokenProviderBuilder& ExchangeTokenProviderBuilder::rpc_timeout(std::chrono::nanoseconds timeout) {
  settings_.rpc_timeout = timeout;
  return *this;
}
ExchangeTokenProviderBuilder& ExchangeTokenProviderBuilder::retry_interval(std::chrono::nanoseconds interval) {
  retry_interval_ = interval;
  return *this;
}
ExchangeTokenProviderBuilder& ExchangeTokenProviderBuilder::clock(std::shared_ptr<const common::Clock> clock) {
  clock_ = clock ? std::move(clock) : common::Clock::real();
  return *this;
}

std::expected<BuiltProvider, std::string> ExchangeTokenProviderBuilder::build() {
  auto client = build_auth_client_with_token(settings_, exchange_token_, "exchange");
  exchange_token_ = common::SecretString();  // wipes the token, built or not
  if (!client) return std::unexpected("invalid exchange token provider configuration: " + client.error());
  auto cell = std::make_shared<WorkingTokenCell>();
  auto provider = std::make_unique<ExchangeTokenProvider>(std::move(*client), std::move(requested_permissions_),
                                                          retry_interval_, cell, std::move(clock_));
  return BuiltProvider{std::move(provider), std::move(cell)};
}

ExchangeTokenProvider::ExchangeTokenProvider(std::unique_ptr<AuthClient> auth_client,
                                             std::vector<std::int32_t> requested_permissions,
                                             std::chrono::nanoseconds retry_interval,
                                             std::shared_ptr<WorkingTokenCell> cell,
                                             std::shared_ptr<const common::Clock> clock)
    : auth_client_(std::move(auth_client)),
      requested_permissions_(std::move(requested_permissions)),
      retry_interval_(retry_interval),
      cell_(std::move(cell)),
      clock_(clock ? std::move(clock) : common::Clock::real()),
      refresh_deadline_(clock_->monotonic_now()) {}

std::expected<void, std::string> ExchangeTokenProvider::refresh_once(const common::CancellationToken& cancel) {
  vireo::server::v1::GetInternalWorkingTokenRequest request;
  request.mutable_requested_permissions()->Assign(requested_permissions_.begin(), requested_permissions_.end());
  auto response = auth_client_->get_internal_working_token(request, cancel);
  if (!response) return std::unexpected(response.error());

  auto expiry = timestamp_to_system_time(response->has_expires_at() ? &response->expires_at() : nullptr,
                                         "GetInternalWorkingToken");
  if (!expiry) return std::unexpected(expiry.error());
  // The token lives only in secret strings from here on; the response's copy is wiped now.
  common::SecretString token(std::move(*response->mutable_access_token()));
  response->Clear();
  const auto wall_now = clock_->wall_now();
  // The expiry is checked against wall time, because the server's timestamp is wall time.
  if (token.empty() || *expiry <= wall_now) return std::unexpected(std::string("working token is empty or expired"));

  auto header = bearer_header_value(token, "working");
  if (!header) return std::unexpected(header.error());
  // The remaining lifetime is measured on the wall clock but anchored on the monotonic clock.
  // Example: an expiry 300 s after wall_now gives a deadline 300 s after monotonic_now, unaffected
  // by later wall-clock jumps.
  const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(*expiry - wall_now);
  const auto new_deadline = saturating_add(clock_->monotonic_now(), lifetime);

  // Reached only after every check passes, so a failed refresh leaves the previous token and
  // deadline in place.
  cell_->set(std::make_shared<const common::SecretString>(std::move(*header)));
  refresh_deadline_ = new_deadline;
  common::log(common::LogLevel::Info, kLogTarget, "ExchangeTokenProvider: working token refreshed");
  return {};
}

void ExchangeTokenProvider::run(const common::CancellationToken& shutdown, EarlyRefresh* early) && {
  for (;;) {
    const auto now = clock_->monotonic_now();
    const std::chrono::nanoseconds remaining =
        refresh_deadline_ > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(refresh_deadline_ - now)
                                : std::chrono::nanoseconds::zero();
    // Refreshes `kRefreshMargin` before the deadline, or at once when less than the margin
    // remains.
    const std::chrono::nanoseconds wait =
        remaining > kRefreshMargin ? remaining - kRefreshMargin : std::chrono::nanoseconds::zero();
    // A rejected token ends this wait early (the wake token); the shutdown ends the loop.
    const common::CancellationToken wake = early != nullptr ? early->wake_token(shutdown) : shutdown;
    // A true sleep with shutdown still uncancelled means the wake token fired, that is an early
    // request, so the loop falls through to refresh.
    if (clock_->sleep_for(wait, wake) && shutdown.is_cancelled()) {
      common::log(common::LogLevel::Info, kLogTarget, "ExchangeTokenProvider: shutdown requested");
      return;
    }
    if (early != nullptr) early->attempt_started();
    // The shutdown token is passed so that a shutdown also cancels a refresh in flight.
    auto refreshed = refresh_once(shutdown);
    if (early != nullptr) early->attempt_finished();
    if (refreshed) continue;
    // A refresh cut short by the shutdown itself is not a failure worth reporting.
    if (shutdown.is_cancelled()) return;
    common::log(common::LogLevel::Warn, kLogTarget, [&] {
      return "ExchangeTokenProvider: token refresh failed, retrying error=" + refreshed.error() +
             " retry_in=" + common::format_duration(retry_interval_);
    });
    // The retry pause watches only shutdown, not the wake token. Afterwards the deadline is
    // unchanged, so a token already past its margin is refreshed again at once.
    if (clock_->sleep_for(retry_interval_, shutdown)) return;
  }
}

}  // namespace vireo::service_auth

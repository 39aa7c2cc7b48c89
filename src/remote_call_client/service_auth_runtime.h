// The service-authentication side of a connected client: the interceptor that attaches the
// current working token, and the background thread that keeps it fresh.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <thread>

#include "common/cancellation.h"
#include "common/clock.h"
#include "remote_call_client/config.h"
#include "remote_call_client/error.h"
#include "service_auth/early_refresh.h"
#include "service_auth/exchange_token_provider.h"
#include "service_auth/interceptors.h"

namespace vireo::remote_call_client {

// Runs the provider's refresh loop on a thread of its own. Destroying the task fires the
// shutdown token (which also cancels a refresh in flight) and joins the thread, so no refresh
// outlives the client. In a child process after fork() the thread does not exist; the handle is
// then abandoned instead of joined.
class AuthRefreshTask {
 public:
  // Fails with Runtime when the thread cannot be started.
  [[nodiscard]] static std::expected<std::unique_ptr<AuthRefreshTask>, RemoteCallError> start(
      std::unique_ptr<service_auth::ExchangeTokenProvider> provider);

  AuthRefreshTask(const AuthRefreshTask&) = delete;
  AuthRefreshTask& operator=(const AuthRefreshTask&) = delete;
  ~AuthRefreshTask();

  // For a call whose current working token was rejected: refreshes now and waits for it
  // (service_auth/early_refresh.h).
  void refresh_now(const common::CancellationToken& cancel) { early_->request_and_wait(cancel); }

 private:
  AuthRefreshTask() = default;
  common::CancellationToken shutdown_;
  std::shared_ptr<service_auth::EarlyRefresh> early_ = std::make_shared<service_auth::EarlyRefresh>();
  std::thread thread_;
  pid_t owner_pid_ = 0;
};

struct ServiceAuthRuntime {
  service_auth::WorkingTokenInterceptor interceptor;
  std::shared_ptr<AuthRefreshTask> refresh_task;
};

// Builds the provider, performs the first refresh (a failure returns ServiceAuth with the
// provider's text and starts nothing) and starts the refresh loop. The provider reads time and
// pauses through `clock` (null: the real one).
[[nodiscard]] std::expected<ServiceAuthRuntime, RemoteCallError> service_auth_runtime(
    ServiceAuthConfig config, const common::CancellationToken& cancel,
    std::shared_ptr<const common::Clock> clock = nullptr);

}  // namespace vireo::remote_call_client

/*
 * Starts and stops the background token refresh. service_auth_runtime builds the provider and
 * refreshes once on the caller's thread. Only then does it hand the provider to an
 * AuthRefreshTask, whose thread runs the refresh loop until the task's destructor fires the
 * shutdown token. The interceptor and the provider share the same token cell, so each refresh
 * reaches later calls.
 */
#include "remote_call_client/service_auth_runtime.h"

#include <unistd.h>

#include <system_error>

namespace vireo::remote_call_client {

std::expected<std::unique_ptr<AuthRefreshTask>, RemoteCallError> AuthRefreshTask::start(
    std::unique_ptr<service_auth::ExchangeTokenProvider> provider) {
  std::unique_ptr<AuthRefreshTask> task(new AuthRefreshTask());
  try {
    // The lambda captures the shutdown token and the EarlyRefresh pointer by copy, so the thread
    // does not depend on the task object's address. run is called on an rvalue, hence
    // std::move(*provider).
    task->thread_ = std::thread([provider = std::move(provider), shutdown = task->shutdown_, early = task->early_]() mutable {
      std::move(*provider).run(shutdown, early.get());
    });
  } catch (const std::system_error& error) {
    return std::unexpected(RemoteCallError::Runtime{error.code().message()});
  }
  // Recorded only after the thread starts. The destructor compares it with the current process to
  // tell the owner from a forked child.
  task->owner_pid_ = ::getpid();
  return task;
}

AuthRefreshTask::~AuthRefreshTask() {
  // Cancelling before the join ends the loop's sleep or refresh in flight; without it the join
  // could wait until the next token expiry.
  shutdown_.cancel();
  if (!thread_.joinable()) return;
  if (::getpid() == owner_pid_) {
    thread_.join();
  } else {
    // Forked child: the thread was not copied, so there is nothing to join. Leak the handle
    // (destroying a joinable std::thread would terminate the process).
    new std::thread(std::move(thread_));
  }
}

std::expected<ServiceAuthRuntime, RemoteCallError> service_auth_runtime(ServiceAuthConfig config,
                                                                        const common::CancellationToken& cancel,
                                                                        std::shared_ptr<const common::Clock> clock) {
  service_auth::ExchangeTokenProviderBuilder builder(std::move(config.auth_endpoint),
                                                     std::move(config.exchange_token));
  builder.requested_permissions(std::move(config.requested_permissions));
  if (config.auth_rpc_timeout) builder.rpc_timeout(*config.auth_rpc_timeout);
  if (config.auth_retry_interval) builder.retry_interval(*config.auth_retry_interval);
  builder.clock(std::move(clock));
  auto built = std::move(builder).build();
  if (!built) return std::unexpected(RemoteCallError::ServiceAuth{built.error()});
  // This first refresh runs synchronously with the caller's token and before any thread exists, so
  // the runtime is returned holding a working token.
  if (auto refreshed = built->provider->refresh_once(cancel); !refreshed) {
    return std::unexpected(RemoteCallError::ServiceAuth{refreshed.error()});
  }
  auto task = AuthRefreshTask::start(std::move(built->provider));
  if (!task) return std::unexpected(std::move(task.error()));
  return ServiceAuthRuntime{service_auth::WorkingTokenInterceptor(std::move(built->cell)), std::move(*task)};
}

}  // namespace vireo::remote_call_client

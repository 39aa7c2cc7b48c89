// Sessions: where the volume client's request credentials come from.
//
//   BearerSession session(common::SecretString("token"));
//   session.set_env_id("env-1");
//   session.set_vireo_server("go-api");
//   session.add_extra_header("x-trace", "1");
//   session = std::move(session).with_token_refresher([] () -> TokenResult { ... });
//
// Every attempt of a call asks `headers()` anew. When the service rejects an attempt as
// unauthenticated, the caller hands that attempt's headers to `refresh_rejected`: true means "send
// again with fresh headers", false keeps the rejection.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/cancellation.h"
#include "common/secret_string.h"
#include "common/semaphore.h"
#include "volume_client/error.h"
#include "volume_client/http_types.h"

namespace vireo::volume_client {

// The session interface the client is written against.
//
// Thread safety: implementations must allow every member to be called from many threads at once.
class Session {
 public:
  virtual ~Session() = default;

  // The ordered header list for one call.
  [[nodiscard]] virtual HeaderList headers() const = 0;

  // A hook run before every call; the default does nothing and succeeds.
  [[nodiscard]] virtual std::expected<void, VolumeClientError> refresh(
      const common::CancellationToken& cancel) const;

  // Reacts to an unauthenticated answer to a call that carried `rejected`: true when the call is
  // worth sending again with fresh `headers()`, false when not.
  [[nodiscard]] virtual std::expected<bool, VolumeClientError> refresh_rejected(
      const HeaderList& rejected, const common::CancellationToken& cancel) const = 0;

  // Settings the commit author resolution reads; neither is sent by these names.
  [[nodiscard]] virtual std::optional<std::string> commit_author() const { return std::nullopt; }
  [[nodiscard]] virtual std::optional<std::string> env_id() const { return std::nullopt; }
};

// The value of the first header named "authorization" (ASCII case ignored), if any.
[[nodiscard]] std::optional<std::string_view> authorization_header(const HeaderList& headers);

using TokenResult = std::expected<common::SecretString, VolumeClientError>;

// Produces a new bearer token. It may block (the Python refresher takes the interpreter lock);
// it runs on the thread whose call was rejected while the session's refresh lock is held.
using TokenRefresher = std::function<TokenResult()>;

// Bearer-token credentials with optional environment and server headers.
//
// Copies share the token, the refresh lock and the refresher, so a refresh done for one call is
// seen by every copy; the header settings are per copy (set them before sharing the session).
//
// `headers()`: "authorization: Bearer <token>", then "x-vireo-env-id" and "x-vireo-server" when
// set, then the extra headers in order (nothing is deduplicated).
//
// `refresh_rejected`: without a refresher, false. Otherwise, under the refresh lock: if the
// session's current authorization value differs from the rejected one (exact bytes; two absent
// values are equal), another caller already installed a new token, so true without a refresh.
// Else the refresher runs: its error is returned unchanged; an empty token fails with the
// transport error "token refresher returned an empty token", and one holding CR, LF or NUL
// (which would break the header line) with "token refresher returned a token with line breaks or
// NUL characters" (the old token stays either way); a new token replaces the old one and the
// answer is true. So a burst of rejections costs one refresher call. A call rejected on the
// thread that is running the refresher (a refresher that uses the client it refreshes) is not
// retried: it gets false instead of waiting for the refresh lock its own thread holds.
class BearerSession final : public Session {
 public:
  explicit BearerSession(common::SecretString token);

  void set_env_id(std::optional<std::string> env_id) { env_id_ = std::move(env_id); }
  void set_vireo_server(std::optional<std::string> server) { vireo_server_ = std::move(server); }
  void set_commit_author(std::optional<std::string> author) { commit_author_ = std::move(author); }
  void add_extra_header(std::string name, std::string value) {
    extra_headers_.add(std::move(name), std::move(value));
  }

  // The session with `refresher` installed (replacing any earlier one).
  [[nodiscard]] BearerSession with_token_refresher(TokenRefresher refresher) &&;
  [[nodiscard]] BearerSession with_token_refresher(TokenRefresher refresher) const&;

  [[nodiscard]] HeaderList headers() const override;
  [[nodiscard]] std::expected<bool, VolumeClientError> refresh_rejected(
      const HeaderList& rejected, const common::CancellationToken& cancel) const override;
  [[nodiscard]] std::optional<std::string> commit_author() const override { return commit_author_; }
  [[nodiscard]] std::optional<std::string> env_id() const override { return env_id_; }

  [[nodiscard]] const std::optional<std::string>& vireo_server() const noexcept { return vireo_server_; }
  [[nodiscard]] const HeaderList& extra_headers() const noexcept { return extra_headers_; }
  [[nodiscard]] bool has_token_refresher() const noexcept { return refresher_ != nullptr; }

 private:
  struct TokenCell {
    mutable std::shared_mutex mutex;
    common::SecretString token;
  };
  // Serialises refreshes: the one permit of a semaphore whose wait a cancellation abandons (it is
  // held across a refresh, which may wait for the network or for the Python interpreter), and the
  // thread holding it, since waiting for it on that thread would never end.
  struct RefreshLock {
    common::Semaphore slot{1};
    std::atomic<std::thread::id> holder{};
  };

  HeaderList extra_headers_;
  std::optional<std::string> env_id_;
  std::optional<std::string> vireo_server_;
  std::optional<std::string> commit_author_;
  std::shared_ptr<TokenCell> token_;
  std::shared_ptr<RefreshLock> refresh_lock_;
  std::shared_ptr<const TokenRefresher> refresher_;
};

}  // namespace vireo::volume_client

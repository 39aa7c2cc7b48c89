#include "volume_client/session.h"

namespace vireo::volume_client {

std::expected<void, VolumeClientError> Session::refresh(const common::CancellationToken&) const {
  return {};
}

std::optional<std::string_view> authorization_header(const HeaderList& headers) {
  return headers.find("authorization");
}

bool CancellableMutex::lock(const common::CancellationToken& cancel) {
  // Declared before the lock below so it is released first: a cancel callback running right now
  // takes `mutex_`.
  auto wake = cancel.on_cancel([this] {
    std::lock_guard guard(mutex_);
    released_.notify_all();
  });
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return !held_ || cancel.is_cancelled(); });
  if (held_) return false;
  held_ = true;
  owner_ = std::this_thread::get_id();
  return true;
}

bool CancellableMutex::held_by_this_thread() {
  std::lock_guard guard(mutex_);
  return held_ && owner_ == std::this_thread::get_id();
}

void CancellableMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
    owner_ = std::thread::id();
  }
  // Every waiter re-checks: one of them may have been cancelled and would swallow a single wake.
  released_.notify_all();
}

BearerSession::BearerSession(common::SecretString token)
    : token_(std::make_shared<TokenCell>()), refresh_lock_(std::make_shared<CancellableMutex>()) {
  token_->token = std::move(token);
}

BearerSession BearerSession::with_token_refresher(TokenRefresher refresher) && {
  refresher_ = refresher ? std::make_shared<const TokenRefresher>(std::move(refresher)) : nullptr;
  return std::move(*this);
}

BearerSession BearerSession::with_token_refresher(TokenRefresher refresher) const& {
  BearerSession copy = *this;
  return std::move(copy).with_token_refresher(std::move(refresher));
}

HeaderList BearerSession::headers() const {
  HeaderList headers;
  {
    std::shared_lock lock(token_->mutex);
    std::string value;
    value.reserve(7 + token_->token.size());
    value.append("Bearer ").append(token_->token.expose());
    headers.add("authorization", std::move(value));
  }
  if (env_id_) headers.add("x-vireo-env-id", *env_id_);
  if (vireo_server_) headers.add("x-vireo-server", *vireo_server_);
  headers.append(extra_headers_);
  return headers;
}

std::expected<bool, VolumeClientError> BearerSession::refresh_rejected(
    const HeaderList& rejected, const common::CancellationToken& cancel) const {
  if (!refresher_) return false;
  // The refresher itself made this call and it was rejected: the refresh in progress on this
  // thread is the answer, and waiting for its lock would deadlock.
  if (refresh_lock_->held_by_this_thread()) return false;
  if (!refresh_lock_->lock(cancel)) return std::unexpected(cancelled_error());
  struct Unlock {
    CancellableMutex* mutex;
    ~Unlock() { mutex->unlock(); }
  } unlock{refresh_lock_.get()};

  HeaderList current = headers();
  if (authorization_header(current) != authorization_header(rejected)) return true;

  TokenResult token = (*refresher_)();
  if (!token) return std::unexpected(std::move(token.error()));
  if (token->empty()) {
    return std::unexpected(VolumeClientError::transport("token refresher returned an empty token"));
  }
  // The token goes into a header line verbatim: it must not smuggle in headers of its own.
  if (breaks_header_line(token->expose())) {
    return std::unexpected(
        VolumeClientError::transport("token refresher returned a token with line breaks or NUL characters"));
  }
  std::unique_lock lock(token_->mutex);
  token_->token = std::move(*token);
  return true;
}

}  // namespace vireo::volume_client

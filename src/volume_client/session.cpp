#include "volume_client/session.h"

#include <mutex>

namespace vireo::volume_client {

std::expected<void, VolumeClientError> Session::refresh(const common::CancellationToken&) const {
  return {};
}

std::optional<std::string_view> authorization_header(const HeaderList& headers) {
  return headers.find("authorization");
}

BearerSession::BearerSession(common::SecretString token)
    : token_(std::make_shared<TokenCell>()), refresh_lock_(std::make_shared<RefreshLock>()) {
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
  const std::thread::id self = std::this_thread::get_id();
  if (refresh_lock_->holder.load() == self) return false;
  auto permit = refresh_lock_->slot.acquire(cancel);
  if (!permit) return std::unexpected(cancelled_error());
  refresh_lock_->holder.store(self);
  // Destroyed before the permit: the holder is cleared before another thread can take the lock.
  struct ClearHolder {
    std::atomic<std::thread::id>& holder;
    ~ClearHolder() { holder.store(std::thread::id()); }
  } clear_holder{refresh_lock_->holder};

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

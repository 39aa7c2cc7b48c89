/*
 * VolumeClient sends unary calls to the volume service. rpc encodes the request, refreshes the
 * session and sends through connect_unary_outcome, which pauses and retries unavailable and
 * transport errors. Beneath it, connect_unary_once renews credentials once when a call comes back
 * unauthenticated. rpc_with_volume wraps rpc, evicting a cached volume id on not_found and
 * optionally retrying by name. Copies made by clone_with_transport and with_clock share the
 * session, commit-author cell and volume-id cache through shared pointers.
 */
#include "volume_client/client.h"

#include "common/logging.h"
#include "volume_client/log_targets.h"
#include "volume_client/protobuf_codec.h"
#include "volume_client/retry_delay.h"

namespace vireo::volume_client {
namespace {

using common::LogLevel;

std::string_view strip_trailing_slashes(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return endpoint;
}

}  // namespace

VolumeClient::VolumeClient(std::string endpoint, std::shared_ptr<const Session> session)
    : endpoint_(std::move(endpoint)),
      session_(std::move(session)),
      commit_author_(std::make_shared<CommitAuthorCell>()),
      volume_ids_(std::make_shared<VolumeIdCache>()),
      clock_(common::Clock::real()) {}

VolumeClient VolumeClient::clone_with_transport(HttpTransport transport) const {
  // The copy shares the session, commit-author cell and id cache with this client; only its
  // transport differs.
  VolumeClient copy = *this;
  copy.transport_ = std::move(transport);
  return copy;
}

VolumeClient VolumeClient::with_clock(std::shared_ptr<const common::Clock> clock) const {
  VolumeClient copy = *this;
  // A null clock falls back to the real one, so clock_ is never null.
  copy.clock_ = clock ? std::move(clock) : common::Clock::real();
  return copy;
}

std::string VolumeClient::endpoint_url(std::string_view path) const {
  std::string url(strip_trailing_slashes(endpoint_));
  url.append(path);
  return url;
}

std::string VolumeClient::method_url(std::string_view method) const {
  std::string url(strip_trailing_slashes(endpoint_));
  url.reserve(url.size() + kVolumeServicePath.size() + method.size() + 2);
  url.push_back('/');
  url.append(kVolumeServicePath);
  url.push_back('/');
  url.append(method);
  return url;
}

v2::VolumeRef VolumeClient::volume_ref(std::string_view name) const {
  v2::VolumeRef ref;
  ref.set_name(std::string(name));
  // The name is always set; the id is added only when cached.
  if (auto id = volume_ids_->lookup(name)) ref.set_volume_id(std::move(*id));
  return ref;
}

void VolumeClient::cache_volume_id(std::string_view name, std::string_view volume_id) const {
  volume_ids_->insert(name, volume_id);
}

void VolumeClient::evict_volume_id(std::string_view name) const { volume_ids_->remove(name); }

Result<void> VolumeClient::rpc(std::string_view method, const google::protobuf::MessageLite& request,
                               google::protobuf::MessageLite& response,
                               const common::CancellationToken& cancel) const {
  std::string url = method_url(method);
  // An encoding failure returns before the session is refreshed or anything is sent.
  auto body = encode_message(request);
  if (!body) return std::unexpected(std::move(body.error()));
  const std::uint64_t request_bytes = body->size();

  // A failed session refresh ends the call before any network traffic.
  if (auto refreshed = session_->refresh(cancel); !refreshed) {
    return std::unexpected(std::move(refreshed.error()));
  }
  common::log(LogLevel::Debug, kClientLogTarget, [&] {
    return "rpc " + std::string(method) + " start request_bytes=" + std::to_string(request_bytes);
  });
  Outcome outcome = connect_unary_outcome(url, *body, cancel);
  Result<std::string>& answer = outcome.result;
  if (!answer) {
    common::log(LogLevel::Warn, kClientLogTarget, [&] {
      return "rpc " + std::string(method) + " failed request_bytes=" + std::to_string(request_bytes) +
             " error=" + answer.error().to_string();
    });
    // Session failures pass through unchanged; other errors are rewritten with the method name and
    // request size.
    if (outcome.session_failure) return std::unexpected(std::move(answer.error()));
    return std::unexpected(rpc_transport_error(method, request_bytes, std::move(answer.error())));
  }
  common::log(LogLevel::Debug, kClientLogTarget, [&] {
    return "rpc " + std::string(method) + " ok response_bytes=" + std::to_string(answer->size());
  });
  // A response that cannot be decoded becomes this call's error.
  return decode_into(*answer, response);
}

Result<void> VolumeClient::rpc_with_volume(std::string_view method, google::protobuf::MessageLite& request,
                                           v2::VolumeRef& volume, RetryByName retry_by_name,
                                           google::protobuf::MessageLite& response,
                                           const common::CancellationToken& cancel) const {
  // Remembers the name only when the request carried a cached id. A name-only call that gets
  // not_found has nothing to evict and is returned as is.
  std::optional<std::string> cached_name;
  if (!volume.volume_id().empty()) cached_name = volume.name();

  auto result = rpc(method, request, response, cancel);
  if (result || !cached_name || !result.error().is_connect(ConnectCode::not_found)) return result;

  // Eviction happens even with RetryByName::no, so later calls go by name.
  evict_volume_id(*cached_name);
  if (retry_by_name == RetryByName::no) return result;
  common::log(LogLevel::Warn, kClientLogTarget, [&] {
    return "rpc " + std::string(method) + " not found with cached volume_id volume=" + *cached_name +
           ", retrying by name";
  });
  // The retry re-sends `request`, so `volume` must be the VolumeRef inside it for the cleared id
  // to take effect.
  volume.clear_volume_id();
  return rpc(method, request, response, cancel);
}

VolumeClient::Outcome VolumeClient::connect_unary_once(const std::string& url, std::string_view body,
                                                       const common::CancellationToken& cancel) const {
  // The exact headers sent are kept so they can be handed to refresh_rejected if the reply is
  // unauthenticated.
  HeaderList headers = session_->headers();
  auto result = transport_.connect_unary(url, body, headers, cancel);
  if (result || !result.error().is_connect(ConnectCode::unauthenticated)) return {std::move(result)};

  auto renewed = session_->refresh_rejected(headers, cancel);
  // A renewal failure is flagged as a session failure, so connect_unary_outcome stops retrying and
  // rpc returns it without transport wording.
  if (!renewed) return {std::unexpected(std::move(renewed.error())), true};
  // When no renewal happened, the original unauthenticated result is returned.
  if (!*renewed) return {std::move(result)};
  HeaderList fresh = session_->headers();
  // Retries only once with fresh headers; a second unauthenticated reply is returned as is.
  return {transport_.connect_unary(url, body, fresh, cancel)};
}

VolumeClient::Outcome VolumeClient::connect_unary_outcome(const std::string& url, std::string_view body,
                                                          const common::CancellationToken& cancel) const {
  // Attempts count from 1, so at most kMaxRpcAttempts sends and kMaxRpcAttempts - 1 pauses happen.
  for (std::uint64_t attempt = 1;; ++attempt) {
    Outcome outcome = connect_unary_once(url, body, cancel);
    if (outcome.result || outcome.session_failure || attempt >= kMaxRpcAttempts) return outcome;
    const VolumeClientError& error = outcome.result.error();
    std::string_view what;
    if (error.is_connect(ConnectCode::unavailable)) {
      what = "rpc unavailable";
    } else if (error.is_transport()) {
      what = "rpc transport error";
    } else {
      // Any other error, such as not_found, is returned at once without a retry.
      return outcome;
    }
    common::log(LogLevel::Warn, kClientLogTarget, [&] {
      return std::string(what) + " attempt=" + std::to_string(attempt) + "/" +
             std::to_string(kMaxRpcAttempts) + " error=" + error.to_string();
    });
    // The pause grows with the attempt number through rpc_retry_delay_ms. A true result from
    // sleep_ms ends the loop with a cancellation error in place of the last failure.
    if (clock_->sleep_ms(rpc_retry_delay_ms(attempt), cancel)) {
      return {std::unexpected(cancelled_error())};
    }
  }
}

Result<std::string> VolumeClient::connect_unary(const std::string& url, std::string_view body,
                                                const common::CancellationToken& cancel) const {
  // Drops the session_failure flag, keeping only the result.
  return connect_unary_outcome(url, body, cancel).result;
}

VolumeClientError rpc_transport_error(std::string_view method, std::uint64_t request_bytes,
                                      VolumeClientError error) {
  // Non-transport errors, such as server status codes, are returned untouched.
  if (!error.is_transport()) return error;
  const std::string& original = error.message();
  // Browser-style fetch errors get the timeout explanation. For example, a 42-byte request reads
  // "GetVolume could not be delivered, it failed before any response arrived. Request body was 42
  // bytes. Original error: ...".
  std::string_view explanation =
      original.find("Failed to fetch") != std::string::npos || original.find("TypeError") != std::string::npos
          ? "the browser timed out the request before any response arrived. Check browser logs for the "
            "underlying error (e.g., TLS, proxy, or request size)"
          : "it failed before any response arrived";
  std::string message;
  message.append(method)
      .append(" could not be delivered, ")
      .append(explanation)
      .append(". Request body was ")
      .append(std::to_string(request_bytes))
      .append(" bytes. Original error: ")
      .append(original);
  return VolumeClientError::transport(std::move(message));
}

}  // namespace vireo::volume_client

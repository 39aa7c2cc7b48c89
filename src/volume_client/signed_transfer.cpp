/*
 * Drives one signed object-store request through repeated attempts until a 2xx answer, a final
 * error or a spent budget. Each pass waits on the shared throttle, checks cancellation, rebuilds
 * the request from the transfer's current URL and sends it through request_signed_url, with a
 * TrackingSink wrapped around the caller's sink. A delivery failure or an ordinary status records
 * last_error and falls through to the shared attempt count and jittered pause at the end of the
 * loop. The URL-refresh, rate-limit and 503 branches keep their own counters and continue the loop
 * themselves. The transfer is taken by value, so a refreshed URL changes only this copy.
 */
#include "volume_client/signed_transfer.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/logging.h"
#include "volume_client/log_targets.h"
#include "volume_client/retry_delay.h"
#include "volume_client/signed_request.h"

namespace vireo::volume_client {
namespace {

using common::LogLevel;

// Passes everything to the caller's sink and remembers whether the sink itself stopped the
// transfer: such an error concerns the destination or the object, not the delivery, and is final.
class TrackingSink final : public HttpBodySink {
 public:
  // `inner` may be null for a transfer without a sink; only on_head checks for null, and in that
  // case it returns false.
  explicit TrackingSink(HttpBodySink* inner) : inner_(inner) {}

  std::expected<bool, VolumeClientError> on_head(const HttpResponse& head) override {
    // Every attempt starts here, so the recorded failure is reset for each attempt.
    failure_.reset();
    if (!inner_) return false;
    return track(inner_->on_head(head));
  }
  std::expected<void, VolumeClientError> on_body(std::string_view bytes) override {
    return track(inner_->on_body(bytes));
  }
  std::expected<void, VolumeClientError> on_end() override { return track(inner_->on_end()); }

  [[nodiscard]] const std::optional<VolumeClientError>& failure() const noexcept { return failure_; }

 private:
  template <class T>
  std::expected<T, VolumeClientError> track(std::expected<T, VolumeClientError> outcome) {
    // Keeps a copy of the error so the retry loop can tell a sink failure from a delivery failure
    // after request_signed_url returns.
    if (!outcome) failure_ = outcome.error();
    return outcome;
  }

  HttpBodySink* inner_;
  std::optional<VolumeClientError> failure_;
};

std::string_view log_target(SignedRequestKind kind) {
  // make_request shares the download target.
  return kind == SignedRequestKind::upload ? kUploadLogTarget : kLogTarget;
}

std::uint64_t jittered_pause_ms(std::size_t attempts, const std::string& url) {
  // The base delay grows by 250 ms per counted attempt: 250 after the first, 500 after the second.
  // The URL and the attempt number are also passed to jittered_retry_delay_ms.
  return jittered_retry_delay_ms(250 * static_cast<std::uint64_t>(attempts), url, attempts);
}

}  // namespace

std::uint64_t rate_limit_backoff_ms(std::size_t backoffs) noexcept {
  // Capping the shift at 5 gives 1000, 2000, 4000, 8000 and 16000, then 32000 clamped to 30000 for
  // every backoff from 5 on.
  return std::min<std::uint64_t>(1000ull << std::min<std::size_t>(backoffs, 5), 30'000);
}

std::expected<HttpResponse, VolumeClientError> signed_request_with_retry(const HttpTransport& transport,
                                                                         SignedTransfer transfer,
                                                                         const common::Clock& clock,
                                                                         const common::CancellationToken& cancel) {
  // A budget of 0 still allows one attempt.
  const std::size_t max_attempts = std::max<std::size_t>(transfer.max_attempts, 1);
  const std::string_view target = log_target(transfer.kind);
  const auto started = clock.monotonic_now();
  std::size_t attempts = 0;
  std::size_t backoffs = 0;
  // Allows one URL refresh per transfer, across all of its attempts.
  bool refreshed = false;
  std::optional<VolumeClientError> last_error;
  TrackingSink sink(transfer.sink);

  while (true) {
    // The budget is checked at the top of each pass, so the last counted failure's error is
    // returned without sending again.
    if (attempts >= max_attempts) {
      if (last_error) return std::unexpected(std::move(*last_error));
      return std::unexpected(VolumeClientError::transport(transfer.label + " failed without status"));
    }
    // The wait comes before every send, including the one right after a 429; this is where a
    // rate-limit pause is actually served.
    if (transfer.throttle) {
      if (auto turn = transfer.throttle->wait_turn(); !turn) return std::unexpected(turn.error());
    }
    if (cancel.is_cancelled()) return std::unexpected(cancelled_error());

    // An upload's headers follow its current URL (a refresh may name another store).
    const bool upload = transfer.kind == SignedRequestKind::upload;
    // Rebuilt on every pass because a refresh may have replaced transfer.url. The upload headers
    // are recomputed from the unchanged transfer.headers, so they never accumulate.
    HttpRequest request{upload ? HttpMethod::put : HttpMethod::get, transfer.url,
                        upload ? signed_upload_headers(transfer.url, transfer.headers) : transfer.headers,
                        transfer.body};
    auto response = request_signed_url(transport, request, sink, cancel);

    if (!response) {
      // The order matters. Cancellation wins, then a sink error (final, not a delivery problem),
      // then a non-transport error returned as it is; only transport errors are retried.
      if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
      if (sink.failure()) return std::unexpected(*sink.failure());
      if (!response.error().is_transport()) return std::unexpected(std::move(response.error()));
      last_error = signed_request_transport_error(transfer.label, transfer.kind, std::move(response.error()));
    } else if (response->is_success()) {
      if (transfer.kind == SignedRequestKind::upload) {
        common::log(LogLevel::Debug, target, [&] {
          // The elapsed time runs from before the first attempt, so it includes every retry and
          // pause.
          const auto elapsed =
              std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - started).count();
          return transfer.label + " bytes=" + std::to_string(transfer.body ? transfer.body->size() : 0) +
                 " elapsed_ms=" + std::to_string(elapsed);
        });
      }
      return std::move(*response);
    } else {
      const std::uint16_t status = response->status;
      // A rejection before the first refresh, when a refresh operation exists, is sent again at
      // once on the new URL, with no attempt counted and no pause.
      if ((status == 400 || status == 401 || status == 403) && !refreshed && transfer.refresh) {
        common::log(LogLevel::Warn, target, [&] {
          return transfer.label + " signed URL rejected status=" + std::to_string(status) + " refreshing";
        });
        refreshed = true;
        auto fresh = transfer.refresh(cancel);
        // A refresh failure ends the transfer and is not retried.
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        transfer.url = std::move(*fresh);
        continue;
      }
      // A 429 is not slept here. observe_rate_limit moves the shared not-before time, and the next
      // pass's wait_turn waits it out, which also holds back the other transfers that share the
      // throttle.
      if (status == 429 && transfer.throttle) {
        // With max_backoffs 2, the first two 429s back off and the third fails with "after 2
        // rate-limit backoffs".
        if (backoffs >= transfer.max_backoffs) {
          return std::unexpected(VolumeClientError::transport(transfer.label + " failed: HTTP " +
                                                              std::to_string(status) + " after " +
                                                              std::to_string(backoffs) + " rate-limit backoffs"));
        }
        // A Retry-After value wins over the exponential schedule.
        const std::uint64_t backoff = response->retry_after_ms.value_or(rate_limit_backoff_ms(backoffs));
        common::log(LogLevel::Warn, target, [&] {
          return transfer.label + " rate limited status=" + std::to_string(status) +
                 " backoff_ms=" + std::to_string(backoff);
        });
        transfer.throttle->observe_rate_limit(backoff);
        ++backoffs;
        continue;
      }
      if (status == 503) {
        // A 503 counts an attempt and builds its own message when the budget is spent, instead of
        // falling through to last_error.
        ++attempts;
        if (attempts >= max_attempts) {
          return std::unexpected(VolumeClientError::transport(transfer.label + " failed: HTTP 503 after " +
                                                              std::to_string(attempts) + " attempts"));
        }
        // At the second 503 (attempts 2), without Retry-After the base pause is 500 ms before
        // jitter.
        const std::uint64_t backoff = response->retry_after_ms.value_or(jittered_pause_ms(attempts, transfer.url));
        common::log(LogLevel::Warn, target, [&] {
          return transfer.label + " unavailable attempt=" + std::to_string(attempts) + "/" +
                 std::to_string(max_attempts) + " backoff_ms=" + std::to_string(backoff);
        });
        // A true result from sleep_ms is treated as cancellation.
        if (clock.sleep_ms(backoff, cancel)) return std::unexpected(cancelled_error());
        continue;
      }
      // This branch is also reached by 400, 401 or 403 after the one refresh, and by a 429 without
      // a throttle.
      last_error = VolumeClientError::transport(transfer.label + " failed: HTTP " + std::to_string(status));
    }

    // This is the shared tail for delivery failures and ordinary statuses. No pause follows the
    // final attempt; the check at the top of the loop then returns last_error.
    ++attempts;
    if (attempts < max_attempts) {
      if (clock.sleep_ms(jittered_pause_ms(attempts, transfer.url), cancel)) {
        return std::unexpected(cancelled_error());
      }
    }
  }
}

}  // namespace vireo::volume_client

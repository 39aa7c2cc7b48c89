/*
 * Fetches a byte range of a signed-URL source with a bounded number of attempts. Bounds are
 * checked before any request is sent. Each attempt goes through send_ranged_get, and failures that
 * may recover are remembered and then paced by remote_retry_delay_ms on the source's clock.
 * Cancellation is checked before and after every request and during each pause, so a cancel is
 * reported as the cancelled error rather than as the last failure.
 */
#include "volume_upload/remote_read.h"

#include <chrono>
#include <optional>
#include <string>

#include "common/logging.h"
#include "volume_client/log_targets.h"
#include "volume_client/signed_request.h"
#include "volume_upload/remote_retry_delay.h"

namespace vireo::volume_upload {

using volume_client::HttpMethod;
using volume_client::HttpResponse;
using volume_client::VolumeClientError;

namespace {

// One ranged GET of the signed URL, under the transport's signed-URL limiter; any status is an
// answer, no answer is an error.
std::expected<HttpResponse, VolumeClientError> send_ranged_get(const RemoteUrlSource& source,
                                                               const volume_client::HeaderList& headers,
                                                               const common::CancellationToken& cancel) {
  // The body is null because a GET sends nothing. An error comes back only when no HTTP response
  // arrived; every status, good or bad, reaches the caller's loop.
  return volume_client::request_signed_url(source.transport, {HttpMethod::get, source.url, headers, nullptr},
                                           cancel);
}

}  // namespace

std::expected<SharedBytes, VolumeClientError> read_remote_range(const RemoteUrlSource& source, std::uint64_t offset,
                                                                std::uint64_t length,
                                                                const common::CancellationToken& cancel) {
  // Checked add: offset 2^64-10 with length 20 would otherwise wrap to 9 and slip past the size
  // check below.
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) {
    return std::unexpected(VolumeClientError::transport("remote range overflows u64"));
  }
  // An end equal to the size is allowed: offset 90 and length 10 on a 100-byte source read its
  // last ten bytes.
  if (end > source.size) {
    return std::unexpected(VolumeClientError::transport("remote read_chunk out of range: " + std::to_string(offset) +
                                                        "+" + std::to_string(length) + " > " +
                                                        std::to_string(source.size)));
  }
  // A source may carry its own clock, which then paces the pauses and times the debug log; without
  // one the real clock is used.
  const std::shared_ptr<const common::Clock>& clock = source.clock ? source.clock : common::Clock::real();
  // An empty range has no inclusive end to name; there is nothing to fetch.
  if (length == 0) return SharedBytes();
  // The range end is inclusive: offset 100 with length 50 asks for bytes=100-149.
  const volume_client::HeaderList headers{
      {"range", "bytes=" + std::to_string(offset) + "-" + std::to_string(end - 1)}};
  // The last retryable failure, returned once the attempts run out.
  std::optional<VolumeClientError> remembered;
  for (std::uint64_t attempt = 1; attempt <= kRemoteReadAttempts; ++attempt) {
    if (cancel.is_cancelled()) return std::unexpected(volume_client::cancelled_error());
    const auto started = clock->monotonic_now();
    auto answer = send_ranged_get(source, headers, cancel);
    // Checked again after the request, so a cancel during it wins over whatever answer came back.
    if (cancel.is_cancelled()) return std::unexpected(volume_client::cancelled_error());
    if (!answer) {
      // No response at all is retried, like 429 and 5xx.
      remembered = std::move(answer.error());
    } else if (answer->is_success()) {
      // A body of any other length, such as a whole object sent back without honouring the range,
      // fails at once instead of yielding wrong bytes.
      if (answer->body.size() != length) {
        return std::unexpected(VolumeClientError::transport(
            "remote range at offset " + std::to_string(offset) + " returned " + std::to_string(answer->body.size()) +
            " bytes, expected " + std::to_string(length)));
      }
      common::log(common::LogLevel::Debug, volume_client::kUploadLogTarget, [&] {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->monotonic_now() - started).count();
        return "remote range read offset=" + std::to_string(offset) + " bytes=" + std::to_string(length) +
               " attempt=" + std::to_string(attempt) + " elapsed_ms=" + std::to_string(elapsed);
      });
      // The body is moved into a fresh shared buffer, so it is not copied.
      return SharedBytes::adopt(std::move(answer->body));
    } else {
      const std::uint16_t status = answer->status;
      if (status == 400 || status == 401 || status == 403) {
        return std::unexpected(VolumeClientError::transport("remote URL rejected ranged GET with HTTP " +
                                                            std::to_string(status) + ", likely expired"));
      }
      VolumeClientError failed = VolumeClientError::transport("remote ranged GET failed: HTTP " + std::to_string(status));
      // Any non-success status below 500 other than 429 ends the read at once; only 429 and 5xx go
      // on to another attempt.
      if (status != 429 && status < 500) return std::unexpected(std::move(failed));
      remembered = std::move(failed);
    }
    // There is no pause after the last attempt. A true result from sleep_ms means the token was
    // cancelled during the pause.
    if (attempt < kRemoteReadAttempts &&
        clock->sleep_ms(remote_retry_delay_ms(source.url, offset, attempt), cancel)) {
      return std::unexpected(volume_client::cancelled_error());
    }
  }
  // Every iteration that does not return sets remembered, so the fallback below is reached only if
  // the attempt count is zero.
  if (remembered) return std::unexpected(std::move(*remembered));
  return std::unexpected(VolumeClientError::transport("remote ranged GET failed without status"));
}

}  // namespace vireo::volume_upload

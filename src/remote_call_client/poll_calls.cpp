// Polling, result collection and queue purging of RemoteCallClient.
#include "remote_call_client/client.h"

namespace vireo::remote_call_client {
namespace {

// Returned when a wait in this file is cut short by the cancellation token: a CANCELLED status
// with the text "operation cancelled" and no details, turned into a RemoteCallError.
RemoteCallError cancelled_error() {
  return RemoteCallError::from_status(
      GrpcStatus{static_cast<int>(grpc::StatusCode::CANCELLED), "operation cancelled", {}, {}});
}

}  // namespace

using vireo::runtime::v1::PollRemoteCallRequest;
using vireo::runtime::v1::PollRemoteCallResponse;
using vireo::runtime::v1::PurgeQueueRequest;
using vireo::runtime::v1::PurgeQueueResponse;

// One PollRemoteCall request with no pacing of its own. The caller's metadata becomes the headers,
// the call gets the client's deadline, and the answer is moved field by field into a PollResult.
// `poll_count` is only carried through; poll_next_result decides whether it grows.
std::expected<PollResult, RemoteCallError> RemoteCallClient::poll_once(std::string_view call_id,
                                                                      std::string_view cursor,
                                                                      std::uint64_t poll_count,
                                                                      MetadataPairs metadata,
                                                                      const CancellationToken& cancel) const {
  auto headers = request_headers(std::move(metadata));
  if (!headers) return std::unexpected(std::move(headers.error()));
  PollRemoteCallRequest request;
  request.set_call_id(std::string(call_id));
  request.set_cursor(std::string(cursor));

  const auto deadline = call_deadline();
  auto response =
      grpc_support::unary_call<PollRemoteCallResponse>(channel_, queue_methods_->poll, request, *headers, deadline, cancel);
  if (!response) return std::unexpected(call_error(std::move(response.error()), deadline, *headers, cancel));
  PollRemoteCallResponse& answer = *response;

  PollResult result;
  // The raw number is kept, so a status this client does not know comes back as "unknown" with its
  // value instead of failing the poll.
  result.status = RemoteCallStatus(static_cast<std::int32_t>(answer.status()));
  result.chunks.reserve(answer.results_size());
  for (auto& item : *answer.mutable_results()) result.chunks.push_back(std::move(*item.mutable_feather_stream()));
  result.cursor = std::move(*answer.mutable_cursor());
  // Only the first error's message is kept; any later errors in the answer are dropped.
  if (answer.errors_size() > 0) result.error_message = std::move(*answer.mutable_errors(0)->mutable_message());
  result.poll_count = poll_count;
  return result;
}

// Polls once and paces the next poll. An empty answer for a pending or running call sleeps the
// backoff for `poll_count` and returns the count plus one. Any other answer returns 0, so the next
// empty stretch starts from the initial delay again. With the default backoff, counts 0, 1 and 2
// wait 50, 85 and 144.5 ms; from count 9 on, the wait is the 5 s cap.
std::expected<PollResult, RemoteCallError> RemoteCallClient::poll_next_result(std::string_view call_id,
                                                                             std::string_view cursor,
                                                                             std::uint64_t poll_count,
                                                                             const CancellationToken& cancel) const {
  auto result = poll_once(call_id, cursor, poll_count, {}, cancel);
  if (!result) return result;
  if (result->status.is_waiting() && result->chunks.empty()) {
    // The sleep comes after the poll. A true result from sleep_for counts as cancellation, and the
    // answer already received is not returned.
    if (poll_clock_->sleep_for(backoff_.delay_for(poll_count), cancel)) return std::unexpected(cancelled_error());
    // Saturates rather than wrapping to 0 (which would restart the backoff) at the very end.
    result->poll_count = poll_count == UINT64_MAX ? poll_count : poll_count + 1;
  } else {
    result->poll_count = 0;
  }
  return result;
}

// Never fails. An error becomes a kFailed result carrying the cursor and poll_count that were
// passed in, so a caller can show error_message and poll again from the same position.
PollResult RemoteCallClient::poll_next(std::string_view call_id, std::string_view cursor, std::uint64_t poll_count,
                                       const CancellationToken& cancel) const {
  auto result = poll_next_result(call_id, cursor, poll_count, cancel);
  if (result) return std::move(*result);
  PollResult failed;
  failed.status = RemoteCallStatus(RemoteCallStatus::kFailed);
  failed.cursor = std::string(cursor);
  failed.error_message = result.error().display();
  failed.poll_count = poll_count;
  return failed;
}

// Polls from an empty cursor until a terminal status, appending each answer's chunks in arrival
// order. Completed returns all of them, failed and expired return RemoteCallFailed, and any poll
// error ends the loop with that error.
std::expected<Chunks, RemoteCallError> RemoteCallClient::get_result_chunks(std::string_view call_id,
                                                                          const CancellationToken& cancel) const {
  std::string cursor;
  std::uint64_t poll_count = 0;
  Chunks chunks;
  for (;;) {
    // Saved because poll_next_result returns 0 for a status that is not waiting, while the backoff
    // below must grow from the count that was sent.
    const std::uint64_t sent_poll_count = poll_count;
    auto result = poll_next_result(call_id, cursor, poll_count, cancel);
    if (!result) return std::unexpected(std::move(result.error()));
    for (auto& chunk : result->chunks) chunks.emplace_back(std::move(chunk));
    if (result->status.is(RemoteCallStatus::kCompleted)) return chunks;
    if (result->status.is(RemoteCallStatus::kFailed)) {
      return std::unexpected(RemoteCallError::RemoteCallFailed{result->error_message.value_or("Remote call failed")});
    }
    if (result->status.is(RemoteCallStatus::kExpired)) {
      return std::unexpected(RemoteCallError::RemoteCallFailed{"Remote call results have expired"});
    }
    // poll_next_result has already paced empty polls of a pending or running call. A status it
    // does not know (unspecified, or a value past the known ones) is polled again too, but never
    // as a hot loop: an empty answer waits and backs off exactly like a running call, so a server
    // stuck on such a status costs one poll per backoff delay instead of a core and a flood of
    // requests. The wait observes the cancellation, and so does every round.
    if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
    cursor = std::move(result->cursor);
    poll_count = result->poll_count;
    // Example with the default backoff: an unknown status answered empty with sent counts 0, 1 and
    // 2 sleeps 50, 85 and 144.5 ms. An answer that brings chunks skips the sleep and keeps the
    // count at 0.
    if (!result->status.is_waiting() && result->chunks.empty()) {
      if (poll_clock_->sleep_for(backoff_.delay_for(sent_poll_count), cancel)) return std::unexpected(cancelled_error());
      poll_count = sent_poll_count == UINT64_MAX ? sent_poll_count : sent_poll_count + 1;
    }
  }
}

// Unlike poll_once, this sends no caller metadata and sets no deadline, so from this side only the
// cancellation token bounds a purge.
std::expected<PurgeQueueResponse, RemoteCallError> RemoteCallClient::purge_queue(
    const PurgeQueueRequest& request, const CancellationToken& cancel) const {
  auto headers = request_headers({});
  if (!headers) return std::unexpected(std::move(headers.error()));
  auto response = grpc_support::unary_call<PurgeQueueResponse>(channel_, queue_methods_->purge, request, *headers,
                                                                std::nullopt, cancel);
  if (!response) return std::unexpected(call_error(std::move(response.error()), std::nullopt, *headers, cancel));
  return std::move(*response);
}

std::expected<std::uint64_t, RemoteCallError> RemoteCallClient::purge_function(std::string_view function_name,
                                                                               const CancellationToken& cancel) const {
  PurgeQueueRequest request;
  request.set_function(std::string(function_name));  // the arm is sent even for an empty name
  auto response = purge_queue(request, cancel);
  if (!response) return std::unexpected(std::move(response.error()));
  // The count is looked up under the exact name that was sent; a function the server did not list
  // counts as 0.
  const auto& removed = response->items_removed_by_function();
  auto found = removed.find(std::string(function_name));
  return found == removed.end() ? 0 : found->second;
}

std::expected<std::map<std::string, std::uint64_t>, RemoteCallError> RemoteCallClient::purge_all(
    const CancellationToken& cancel) const {
  PurgeQueueRequest request;
  request.set_all(true);
  auto response = purge_queue(request, cancel);
  if (!response) return std::unexpected(std::move(response.error()));
  std::map<std::string, std::uint64_t> removed;
  // Copied into a std::map so callers get the per-function counts ordered by function name.
  for (const auto& [function, count] : response->items_removed_by_function()) removed.emplace(function, count);
  return removed;
}

}  // namespace vireo::remote_call_client

/*
 * Implements the fake sender. send_checked reads any request body through its body source as a
 * real sender would, records the request, then uses the next scripted answer; once the script is
 * empty it calls the responder, or answers 200 with no body when none is set. The mutex guards
 * only the script, the responder and the request log; the body read and the responder call run
 * outside it. The chosen answer is replayed through ResponseReceiver: first the cancellation
 * check, then any scripted failure, then the head, the body in pieces, and an optional cut that
 * ends in a transport error.
 */
#include "fake_http_sender.h"

#include <algorithm>

namespace vireo::volume_client::testing {
namespace {

// The whole body, read the way a real sender reads it: by position, in bounded pieces.
std::expected<std::string, VolumeClientError> read_body(const HttpBodySource& source) {
  // The buffer is sized once from source.size(); reads then fill it at rising offsets.
  std::string body(static_cast<std::size_t>(source.size()), '\0');
  std::size_t done = 0;
  while (done < body.size()) {
    // At most 64 KiB per read: a 200,000-byte body takes four reads, 3 × 65,536 and then 3,392.
    std::size_t room = std::min<std::size_t>(body.size() - done, 64 * 1024);
    auto read = source.read_at(done, std::span<char>(body.data() + done, room));
    if (!read) return std::unexpected(std::move(read.error()));
    // A zero-byte read before the buffer is full counts as the source ending early; the text gives
    // both counts, in the same form the stream tests expect from the real client.
    if (*read == 0) {
      return std::unexpected(VolumeClientError::transport("request body source ended after " + std::to_string(done) +
                                                          " of " + std::to_string(body.size()) + " bytes"));
    }
    // Clamping to room stops a source that reports more than was asked from pushing done past the
    // end of the buffer.
    done += std::min(*read, room);
  }
  return body;
}

}  // namespace

FakeAnswer answer(std::uint16_t status, std::string body, HeaderList headers) {
  FakeAnswer result;
  result.status = status;
  result.body = std::move(body);
  result.headers = std::move(headers);
  return result;
}

FakeAnswer transport_failure(std::string text) {
  FakeAnswer result;
  result.failure = VolumeClientError::transport(std::move(text));
  return result;
}

void FakeHttpSender::script(std::initializer_list<FakeAnswer> answers) {
  std::lock_guard lock(mutex_);
  script_.insert(script_.end(), answers.begin(), answers.end());
}

void FakeHttpSender::respond(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<SentRequest> FakeHttpSender::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttpSender::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::expected<HttpResponse, VolumeClientError> FakeHttpSender::send_checked(
    const HttpRequest& request, HttpBodySink& sink, const common::CancellationToken& cancel) const {
  // The body starts absent, so a request without a body is recorded as nullopt rather than an
  // empty string.
  SentRequest sent{request.method, request.url, request.headers, std::nullopt};
  if (request.body) {
    // This runs before the lock is taken, so a slow source does not block other threads; if the
    // source fails, its error is returned and the request is never recorded.
    auto body = read_body(*request.body);
    if (!body) return std::unexpected(std::move(body.error()));
    sent.body = std::move(*body);
  }
  std::optional<FakeAnswer> scripted;
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(sent);
    if (!script_.empty()) {
      scripted = std::move(script_.front());
      script_.pop_front();
    } else {
      // The responder is copied under the lock, so a concurrent respond() cannot replace it
      // mid-call; the copy runs after the lock is released.
      responder = responder_;
    }
  }
  // Priority: a scripted answer, then the responder, then the default 200 with an empty body.
  FakeAnswer reply = scripted ? std::move(*scripted) : responder ? responder(sent) : answer(200);
  // A responder may cancel the token to stand for a Ctrl-C that arrives while the answer is awaited.
  if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
  // A scripted failure is returned only when the token is not cancelled; no head or body reaches
  // the sink.
  if (reply.failure) return std::unexpected(std::move(*reply.failure));

  // The label goes first and the scripted headers follow it; an answer that already has a
  // content-type is left alone.
  if (request.method == HttpMethod::post && reply.status >= 200 && reply.status <= 299 &&
      !reply.headers.find("content-type")) {
    HeaderList labelled{{"content-type", "application/proto"}};
    labelled.append(reply.headers);
    reply.headers = std::move(labelled);
  }
  ResponseReceiver receiver(sink);
  if (auto head = receiver.head(reply.status, std::move(reply.headers)); !head) {
    return std::unexpected(std::move(head.error()));
  }
  std::string_view body = reply.body;
  if (reply.cut_after) body = body.substr(0, std::min(*reply.cut_after, body.size()));
  // piece_size 0 means the whole body in one piece; the minimum of 1 keeps the step positive, and
  // for an empty body the loop runs zero times.
  std::size_t piece = reply.piece_size == 0 ? std::max<std::size_t>(body.size(), 1) : reply.piece_size;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (auto taken = receiver.body(body.substr(at, piece)); !taken) return std::unexpected(std::move(taken.error()));
  }
  // The head and the bytes before the cut have already reached the sink; finish() is never called
  // for a cut answer.
  if (reply.cut_after) return std::unexpected(VolumeClientError::transport("connection dropped by the fake peer"));
  return receiver.finish();
}

}  // namespace vireo::volume_client::testing

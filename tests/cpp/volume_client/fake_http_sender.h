// FakeHttpSender: a scripted, in-process HttpSender for transport and client tests. No socket, no
// thread, no waiting: each send records the request (reading its body through the body source)
// and plays the next scripted answer, or the responder's.
//
//   auto sender = std::make_shared<FakeHttpSender>();
//   sender->script({transport_failure("connection reset"), answer(503, "busy"), answer(200, body)});
//   sender->respond([](const SentRequest& request) { return answer(404, "{\"code\":\"not_found\"}"); });
//   HttpTransport transport(sender);
//   ...
//   sender->requests();   // every request, in order
//
// A 2xx answer to a POST (a unary call) that names no content type is labelled "application/proto",
// as the volume service labels its successes; scripts that mean another kind name it.
//
// Answers go through the same `ResponseReceiver` as the curl client's, so sinks see the same head
// and body calls; a body may be delivered in pieces and cut short by a failure, as a dropped
// connection would.
//
// Thread safety: sends may run on several threads; the script is consumed in arrival order.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "volume_client/http_sender.h"

namespace vireo::volume_client::testing {

// A request as the fake received it.
struct SentRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;
  HeaderList headers;
  // Read through the body source; absent when the request had no body.
  std::optional<std::string> body;

  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const { return headers.find(name); }
};

// What the fake does with one request.
struct FakeAnswer {
  std::uint16_t status = 200;
  HeaderList headers{};
  std::string body{};
  // Instead of an answer: this error (a transport failure, as if no answer arrived).
  std::optional<VolumeClientError> failure{};
  // Deliver the body in pieces of this many bytes (0: one piece).
  std::size_t piece_size = 0;
  // Deliver the head and this many body bytes, then fail with a transport error, like a
  // connection that drops mid-body.
  std::optional<std::size_t> cut_after{};
};

[[nodiscard]] FakeAnswer answer(std::uint16_t status, std::string body = "", HeaderList headers = {});
[[nodiscard]] FakeAnswer transport_failure(std::string text);

class FakeHttpSender final : public HttpSender {
 public:
  using Responder = std::function<FakeAnswer(const SentRequest&)>;

  // Appends answers used in order, one per request, before the responder.
  void script(std::initializer_list<FakeAnswer> answers);
  // Answers every request once the script is used up (default: 200 with an empty body). It runs
  // on the sending thread without the fake's lock held.
  void respond(Responder responder);

  [[nodiscard]] std::vector<SentRequest> requests() const;
  [[nodiscard]] std::size_t request_count() const;

 protected:
  std::expected<HttpResponse, VolumeClientError> send_checked(const HttpRequest& request, HttpBodySink& sink,
                                                              const common::CancellationToken& cancel) const override;

 private:
  mutable std::mutex mutex_;
  mutable std::deque<FakeAnswer> script_;
  mutable std::vector<SentRequest> requests_;
  Responder responder_;
};

}  // namespace vireo::volume_client::testing

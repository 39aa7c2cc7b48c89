// The sender seam without a socket: the checks every sender gets, named response headers, body
// sources that are read again unchanged, and sinks that take, decline and length-check bodies.
#include "volume_client/http_sender.h"

#include <gtest/gtest.h>

#include <functional>

#include "fake_http_sender.h"
#include "sink_outcome.h"

namespace vireo::volume_client {
namespace {

using common::CancellationToken;
using testing::FakeAnswer;
using testing::FakeHttpSender;
using testing::answer;
using testing::transport_failure;

// Each case must fail with its exact error and leave request_count at zero, so the checks run
// before the fake records anything. The URL is built with an explicit length of 16 so that its
// embedded NUL survives, which a plain char pointer would cut off. A NUL inside a header name is
// expected to appear as '?' in the message.
TEST(HttpSenderTest, RequestsThatWouldBreakTheHeaderBlockAreRefusedBeforeAnySend) {
  struct Case {
    std::string_view name;
    HttpRequest request;
    bool cancelled;
    VolumeClientError error;
  };
  const Case cases[] = {
      {"cancelled token", HttpRequest{HttpMethod::get, "http://h/x", {}, nullptr}, true, cancelled_error()},
      {"NUL in the URL", HttpRequest{HttpMethod::get, std::string("http://h\0.evil/x", 16), {}, nullptr}, false,
       VolumeClientError::transport("URL contains a NUL character")},
      {"line break in a value", HttpRequest{HttpMethod::get, "http://h/x", {{"x-a", "1\r\nx-b: 2"}}, nullptr}, false,
       VolumeClientError::transport("header \"x-a\" contains a line break or NUL character")},
      {"NUL in a name, shown without it",
       HttpRequest{HttpMethod::get, "http://h/x", {{std::string("x\0a", 3), "1"}}, nullptr}, false,
       VolumeClientError::transport("header \"x?a\" contains a line break or NUL character")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpSender sender;
    CancellationToken cancel;
    // The token is cancelled before send, so the cancellation check alone refuses the request.
    if (c.cancelled) cancel.cancel();
    auto response = sender.send(c.request, cancel);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), c.error);
    EXPECT_EQ(sender.request_count(), 0u);
  }
}

// The scripted headers hold two spellings of retry-after and of x-dup. Named lookup is expected to
// ignore case and return the first match, and retry_after_ms comes from the first Retry-After, so
// 7 seconds gives 7000. The headers vector keeps all five entries in scripted order with their
// original casing.
TEST(HttpSenderTest, ResponsesKeepTheirHeadersInOrderWithNamedLookup) {
  FakeHttpSender sender;
  sender.script({answer(206, "0123456789",
                        {{"Content-Range", "bytes 100-109/4096"},
                         {"Retry-After", "7"},
                         {"x-dup", "first"},
                         {"retry-after", "9"},
                         {"X-Dup", "second"}})});
  CancellationToken cancel;
  auto response = sender.send(HttpRequest{HttpMethod::get, "http://h/o", {{"range", "bytes=100-109"}}, nullptr},
                              cancel);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->status, 206);
  EXPECT_EQ(response->body, "0123456789");
  EXPECT_EQ(response->header("content-range"), "bytes 100-109/4096");
  EXPECT_EQ(response->header("CONTENT-RANGE"), "bytes 100-109/4096");
  EXPECT_EQ(response->header("x-dup"), "first");
  EXPECT_EQ(response->header("etag"), std::nullopt);
  EXPECT_EQ(response->retry_after_ms, 7000u) << "the first retry-after counts";
  EXPECT_EQ(response->headers.size(), 5u);
  EXPECT_EQ(response->headers[4], (Header{"X-Dup", "second"}));
  // Requests the fake records also answer lookups regardless of case: "Range" finds the "range"
  // header that was sent.
  EXPECT_EQ(sender.requests().at(0).header("Range"), "bytes=100-109");
}

// One shared buffer backs every body here, so repeated sends must neither consume nor copy it.
TEST(HttpSenderTest, SharedBodiesAreResentUnchangedWithoutCopies) {
  auto buffer = std::make_shared<const std::string>("a pack of object bytes");
  auto whole = bytes_body(buffer);
  // substr(2, 4) of "a pack of object bytes" starts at index 2 and yields "pack", which
  // requests[3] checks.
  auto slice = bytes_body(buffer, std::string_view(*buffer).substr(2, 4));
  auto* view = dynamic_cast<const BytesBodySource*>(whole.get());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->bytes().data(), buffer->data()) << "the source reads the caller's buffer itself";

  FakeHttpSender sender;
  CancellationToken cancel;
  HttpRequest put{HttpMethod::put, "http://h/o", {}, whole};
  // The same request goes out three times, and each attempt must record the full body, so a source
  // that used itself up on the first read would fail the check at requests[1].
  for (int attempt = 0; attempt < 3; ++attempt) ASSERT_TRUE(sender.send(put, cancel));
  ASSERT_TRUE(sender.send(HttpRequest{HttpMethod::put, "http://h/s", {}, slice}, cancel));
  // The convenience overload takes a borrowed string_view body. std::nullopt in the next call
  // means no body at all, and it is recorded as nullopt rather than as an empty string.
  ASSERT_TRUE(sender.send(HttpMethod::post, "http://h/p", {}, std::string_view("borrowed"), cancel));
  ASSERT_TRUE(sender.send(HttpMethod::get, "http://h/g", {}, std::nullopt, cancel));

  auto requests = sender.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(requests[attempt].body, *buffer);
  EXPECT_EQ(requests[3].body, "pack");
  EXPECT_EQ(requests[4].body, "borrowed");
  EXPECT_EQ(requests[5].body, std::nullopt);

  // The buffer outlives its last holder only through the sources.
  std::weak_ptr<const std::string> watch = buffer;
  // Releasing the test's own pointer, the request and the whole-body source leaves the slice as
  // the only holder, so the weak pointer expires only once the slice is reset.
  buffer.reset();
  put = HttpRequest{};
  whole.reset();
  EXPECT_FALSE(watch.expired()) << "the slice still holds it";
  slice.reset();
  EXPECT_TRUE(watch.expired());
}

// A source that fails part-way, as a file read might.
class FailingSource final : public HttpBodySource {
 public:
  // The source declares 100 bytes but can serve only the first 50, and any read at offset 50 or
  // later fails.
  std::uint64_t size() const noexcept override { return 100; }
  std::expected<std::size_t, VolumeClientError> read_at(std::uint64_t offset, std::span<char> buffer) const override {
    if (offset >= 50) return std::unexpected(VolumeClientError::transport("read failed: Input/output error"));
    // The read is clamped to the readable half. For example, offset 40 with a 64-byte buffer fills
    // and returns 10 bytes.
    std::size_t count = std::min<std::size_t>(buffer.size(), 50 - offset);
    std::fill_n(buffer.data(), count, 'x');
    return count;
  }
};

// The read error becomes the result of send, and request_count stays zero, so the fake reads the
// whole body before it records a request.
TEST(HttpSenderTest, ASourceErrorIsTheResultOfTheSend) {
  FakeHttpSender sender;
  CancellationToken cancel;
  auto response =
      sender.send(HttpRequest{HttpMethod::put, "http://h/o", {}, std::make_shared<const FailingSource>()}, cancel);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), VolumeClientError::transport("read failed: Input/output error"));
  EXPECT_EQ(sender.request_count(), 0u);
}

struct SinkCase {
  std::string_view name;
  FakeAnswer reply;
  std::size_t expected_length;
  testing::SinkOutcome outcome;
  // received is the sink's own byte count and may exceed what fits in the destination.
  std::string destination;  // the destination buffer afterwards
  std::uint64_t received;
};

// Sets piece_size on a copy of the answer, so the body is delivered in pieces of that many bytes.
FakeAnswer in_pieces(FakeAnswer reply, std::size_t piece) {
  reply.piece_size = piece;
  return reply;
}

// Sets cut_after on a copy, so the delivery stops after that many body bytes with a transport
// error.
FakeAnswer cut(FakeAnswer reply, std::size_t after) {
  reply.cut_after = after;
  return reply;
}

// The ten-dot destination exposes any stray write. For example, "abcdefgh" in pieces of 3 fills
// only "abcdef" at index 2 but counts 8 received, a short body leaves dots after "abc", and a 403
// body goes to the response instead of the buffer.
TEST(PositionalBodySinkTest, TakesSuccessfulBodiesAtTheirPlaceAndChecksTheirLength) {
  using testing::SinkOutcome;
  const SinkCase cases[] = {
      {"exact length in pieces", in_pieces(answer(206, "abcdef"), 4), 6, SinkOutcome{std::nullopt, false, 206},
       "..abcdef..", 6},
      {"200 in one piece", answer(200, "abcdef"), 6, SinkOutcome{std::nullopt, false, 200}, "..abcdef..", 6},
      {"short body", answer(200, "abc"), 6,
       SinkOutcome{VolumeClientError::transport("answer body has 3 bytes, expected 6"), true}, "..abc.....", 3},
      {"long body stops at the range end", in_pieces(answer(200, "abcdefgh"), 3), 6,
       SinkOutcome{VolumeClientError::transport("answer body exceeds the expected 6 bytes"), true}, "..abcdef..", 8},
      {"empty expected and empty body", answer(200, ""), 0, SinkOutcome{std::nullopt, false, 200}, "..........", 0},
      {"non-2xx is declined and kept in the response", answer(403, "<Error>expired</Error>"), 6,
       SinkOutcome{std::nullopt, false, 403, "<Error>expired</Error>"}, "..........", 0},
      {"a dropped connection is a delivery failure", cut(in_pieces(answer(200, "abcdef"), 2), 4), 6,
       SinkOutcome{VolumeClientError::transport("connection dropped by the fake peer"), false}, "..abcd....", 4},
  };
  for (const SinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpSender sender;
    sender.script({c.reply});
    std::string destination(10, '.');
    // The sink window starts at index 2 and is exactly expected_length long, so the dots at both
    // ends must stay untouched.
    PositionalBodySink sink(std::span<char>(destination).subspan(2, c.expected_length));
    CancellationToken cancel;
    auto response = sender.send(HttpRequest{HttpMethod::get, "http://h/o", {}, nullptr}, sink, cancel);
    testing::expect_sink_outcome(response, sink, c.outcome);
    EXPECT_EQ(destination, c.destination);
    EXPECT_EQ(sink.received(), c.received);
  }
}

TEST(PositionalBodySinkTest, WriterErrorsEndTheSendAndTheSinkServesTheNextAttempt) {
  std::string file(8, '.');
  // The first writer call decrements the counter from 1 to 0 and writes, and the second sees 0 and
  // fails. With pieces of 2, "wx" lands and "yz" fails, giving "..wx....".
  int writes_until_disk_full = 1;
  auto writer = [&](std::uint64_t offset, std::string_view bytes) -> std::expected<void, VolumeClientError> {
    if (writes_until_disk_full-- == 0) return std::unexpected(VolumeClientError::transport("No space left on device"));
    file.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
    return {};
  };
  // Writes are expected at file offset 2 for a 4-byte range, matching the "bytes=2-5" request.
  PositionalBodySink sink(writer, 2, 4);
  FakeHttpSender sender;
  sender.script({in_pieces(answer(200, "wxyz"), 2), answer(500, "oops"), answer(200, "WXYZ")});
  CancellationToken cancel;
  HttpRequest get{HttpMethod::get, "http://h/o", {{"range", "bytes=2-5"}}, nullptr};

  auto first = sender.send(get, sink, cancel);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), VolumeClientError::transport("No space left on device"));
  EXPECT_EQ(sink.failure(), first.error());
  EXPECT_EQ(file, "..wx....");

  // Raises the counter so that every write in the remaining attempts succeeds.
  writes_until_disk_full = 100;
  // The 500 answer is declined, so its body stays in the response, and the earlier failure no
  // longer shows on the sink.
  auto second = sender.send(get, sink, cancel);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 500);
  EXPECT_EQ(second->body, "oops");
  EXPECT_FALSE(sink.failure().has_value()) << "each answer starts the sink afresh";

  // The retry rewrites the whole range, replacing the partial "wx" from the first attempt.
  auto third = sender.send(get, sink, cancel);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(file, "..WXYZ..");
  EXPECT_EQ(sink.received(), 4u);
}

// A scripted transport failure is returned as the send's error.
TEST(HttpSenderTest, FakeFailuresAndCancellationsArriveAsTheyWouldFromTheNetwork) {
  FakeHttpSender sender;
  CancellationToken cancel;
  sender.script({transport_failure("Connection reset by peer")});
  auto failed = sender.send(HttpRequest{HttpMethod::get, "http://h/a", {}, nullptr}, cancel);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), VolumeClientError::transport("Connection reset by peer"));

  // The token is cancelled inside the responder, so the send reports cancelled_error even though a
  // 200 answer was produced, and the request still counts toward the total of two.
  sender.respond([&](const testing::SentRequest&) {
    cancel.cancel();  // Ctrl-C while the answer is awaited
    return answer(200, "late");
  });
  auto cancelled = sender.send(HttpRequest{HttpMethod::get, "http://h/b", {}, nullptr}, cancel);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), cancelled_error());
  EXPECT_EQ(sender.request_count(), 2u);
}

}  // namespace
}  // namespace vireo::volume_client

// The curl client against the loopback server: request bodies streamed from a source, answer bodies
// streamed into a sink (into a buffer and into a file through the file-system seam), and the
// headers of the final answer kept by name.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <latch>
#include <cstdint>
#include <cstring>

#include "../common/temp_directory.h"
#include "common/file_system.h"
#include "loopback_http_server.h"
#include "sink_outcome.h"
#include "volume_client/http_client.h"

namespace vireo::volume_client {
namespace {

using common::CancellationToken;
using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::ScriptedReply;

// Reproducible bytes: each index is multiplied by a fixed constant and shifted right by 13, so
// neighbouring bytes differ and the same size always gives the same content, which lets a source
// and the test's expectations be built on their own.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  return bytes;
}

// A body produced on demand: byte i is pattern(size)[i]. It counts its reads, optionally fails or
// ends early at `stop_at`, and may cancel a token once a position is reached.
class PatternSource final : public HttpBodySource {
 public:
  // The whole body is built up front; each read copies a slice of it.
  explicit PatternSource(std::size_t size) : bytes_(pattern(size)) {}

  std::uint64_t size() const noexcept override { return bytes_.size(); }
  // Checks run in order: at or past stop_at_, the read fails or returns 0 without copying;
  // otherwise the token is cancelled once offset reaches cancel_at_, and up to buffer.size() bytes
  // are copied, never past the end or stop_at_. For example, a read at 1,000,000 with a
  // 100,000-byte buffer and stop_at 1,048,576 copies 48,576 bytes.
  std::expected<std::size_t, VolumeClientError> read_at(std::uint64_t offset, std::span<char> buffer) const override {
    // Counted before any check, so failing and zero-byte reads count too; the counter is atomic
    // because it changes inside a const method.
    ++reads_;
    if (offset >= stop_at_) {
      if (fail_) return std::unexpected(VolumeClientError::transport("read failed: Input/output error"));
      return 0;
    }
    // The token is cancelled and the bytes are still delivered, so the client must notice the
    // cancellation on its own rather than through a failed read.
    if (cancel_ != nullptr && offset >= cancel_at_) cancel_->cancel();
    std::size_t count = std::min<std::size_t>({buffer.size(), bytes_.size() - offset, stop_at_ - offset});
    std::memcpy(buffer.data(), bytes_.data() + offset, count);
    return count;
  }

  const std::string& bytes() const { return bytes_; }
  std::size_t reads() const { return reads_.load(); }
  // These plain fields are read by read_at, so they are set before the source is passed to a send.
  void stop_at(std::size_t offset, bool fail) {
    stop_at_ = offset;
    fail_ = fail;
  }
  void cancel_at(std::size_t offset, const CancellationToken* cancel) {
    cancel_at_ = offset;
    cancel_ = cancel;
  }

 private:
  std::string bytes_;
  mutable std::atomic<std::size_t> reads_{0};
  // SIZE_MAX means the read never stops or fails early; cancel_at_ uses the same value to mean
  // never cancel.
  std::size_t stop_at_ = SIZE_MAX;
  bool fail_ = false;
  std::size_t cancel_at_ = SIZE_MAX;
  const CancellationToken* cancel_ = nullptr;
};

// Both sends share one source, so the second must read again from offset 0, and the server must
// see all 3,145,851 bytes (3 MiB + 123) each time.
TEST(HttpClientStreamTest, ASourceIsStreamedOutAndResentUnchanged) {
  LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedReply{200, {}, ""}; });
  auto source = std::make_shared<PatternSource>(3 * 1024 * 1024 + 123);
  HttpClient client;
  CancellationToken cancel;
  HttpRequest put{HttpMethod::put, server.url() + "/o?sig=1", {{"x-ms-blob-type", "BlockBlob"}}, source};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto response = client.send(put, cancel);
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(response->status, 200);
  }
  // More than six reads across the two sends shows the body was pulled through read_at in pieces.
  EXPECT_GT(source->reads(), 2u * 3) << "pulled in pieces, not copied whole";
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.header("content-length"), std::to_string(source->size()));
    EXPECT_FALSE(request.has_header("content-type")) << "no content type the caller did not ask for";
    EXPECT_FALSE(request.has_header("expect"));
    // EXPECT_TRUE on == keeps a failure from printing megabytes of both bodies.
    EXPECT_TRUE(request.body == source->bytes());
  }
}

TEST(HttpClientStreamTest, ABodyLostOnAReusedConnectionIsSentAgainWhole) {
  // The second request arrives on the kept-alive connection, which then closes without an answer,
  // as a server that timed the idle connection out does. libcurl sends the request again on a
  // fresh connection, rewinding the body source to its start.
  std::atomic<int> seen = 0;
  // seen counts answered requests; the second is the PUT's first attempt, which gets the reset
  // reply.
  LoopbackHttpServer server([&](const RecordedRequest& request) {
    if (++seen == 2) return testing::reset_reply();
    return ScriptedReply{200, {}, request.method};
  });
  HttpClient client;
  CancellationToken cancel;
  // The warm GET opens the connection that the PUT then reuses.
  ASSERT_TRUE(client.send(HttpMethod::get, server.url() + "/warm", {}, std::nullopt, cancel));
  auto source = std::make_shared<PatternSource>(1 << 20);
  auto response = client.send(HttpRequest{HttpMethod::put, server.url() + "/o", {}, source}, cancel);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->body, "PUT");
  auto requests = server.requests();
  // Three records: the warm GET, the PUT lost on the reused connection, and the PUT sent again;
  // two connections: the original and the fresh one used for the resend.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[1].body == source->bytes());
  EXPECT_TRUE(requests[2].body == source->bytes()) << "sent again from the start";
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(HttpClientStreamTest, ASourceThatFailsOrEndsEarlyEndsTheSendWithItsError) {
  LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedReply{200, {}, "ok"}; });
  struct Case {
    std::string_view name;
    std::size_t stop_at;
    bool fail;
    VolumeClientError error;
  };
  // 2 << 20 is 2,097,152 and 1 << 20 is 1,048,576, the counts that appear in the expected texts.
  const Case cases[] = {
      {"read error after 1 MiB", 1 << 20, true, VolumeClientError::transport("read failed: Input/output error")},
      {"ends after 1 MiB", 1 << 20, false,
       VolumeClientError::transport("request body source ended after 1048576 of 2097152 bytes")},
      {"ends at once", 0, false, VolumeClientError::transport("request body source ended after 0 of 2097152 bytes")},
  };
  HttpClient client;
  CancellationToken cancel;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<PatternSource>(2 << 20);
    source->stop_at(c.stop_at, c.fail);
    auto response = client.send(HttpRequest{HttpMethod::put, server.url() + "/o", {}, source}, cancel);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), c.error);
    // The thread's handle serves the next request as usual.
    auto next = client.send(HttpMethod::get, server.url() + "/next", {}, std::nullopt, cancel);
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    EXPECT_EQ(next->body, "ok");
  }
  // Every recorded target is /next, so no failed upload ever reached the server's handler as a
  // complete request.
  for (const RecordedRequest& request : server.requests()) EXPECT_EQ(request.target, "/next");
}

TEST(HttpClientStreamTest, CancellationDuringAStreamedUploadAbortsIt) {
  LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedReply{200, {}, ""}; });
  auto source = std::make_shared<PatternSource>(8 << 20);
  CancellationToken cancel;
  // Cancellation fires at 1 MiB of an 8 MiB body, well before the upload could finish.
  source->cancel_at(1 << 20, &cancel);
  auto response = HttpClient().send(HttpRequest{HttpMethod::put, server.url() + "/o", {}, source}, cancel);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), cancelled_error());
  // The aborted PUT never reaches the handler.
  EXPECT_EQ(server.request_count(), 0u);
}

// Serves byte ranges of `object`: "range: bytes=<first>-<last>" gives 206 with Content-Range.
ScriptedReply serve_range(const std::string& object, const RecordedRequest& request, std::size_t chunk_size) {
  std::string range = request.header("range");
  std::size_t first = 0, last = 0;
  std::size_t dash = range.find('-');
  // Parsing starts after the six characters of "bytes="; only headers of the form
  // bytes=first-last, as these tests send, are expected.
  std::from_chars(range.data() + 6, range.data() + dash, first);
  std::from_chars(range.data() + dash + 1, range.data() + range.size(), last);
  // last is inclusive, so the slice length is last - first + 1: for bytes=0-299999 that is
  // 300,000.
  ScriptedReply reply{206,
                      {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                             std::to_string(object.size())}},
                      object.substr(first, last - first + 1)};
  // A nonzero chunk_size makes the reply use chunked encoding instead of a content length.
  reply.chunk_size = chunk_size;
  return reply;
}

TEST(HttpClientStreamTest, RangedGetsLandInPlaceInAnyOrder) {
  const std::string object = pattern(1 << 20);
  for (std::size_t chunk_size : {0u, 10'000u}) {
    SCOPED_TRACE(chunk_size == 0 ? "content-length" : "chunked");
    LoopbackHttpServer server([&](const RecordedRequest& request) { return serve_range(object, request, chunk_size); });
    HttpClient client;
    CancellationToken cancel;
    std::string destination(object.size(), '.');
    constexpr std::size_t kPiece = 300'000;
    std::vector<std::size_t> starts;
    // Inserting at the front reverses the starts, so pieces are fetched last first: 900,000,
    // 600,000, 300,000, 0; the last piece is 1,048,576 - 900,000 = 148,576 bytes.
    for (std::size_t start = 0; start < object.size(); start += kPiece) starts.insert(starts.begin(), start);
    for (std::size_t start : starts) {
      std::size_t length = std::min(kPiece, object.size() - start);
      std::string last = std::to_string(start + length - 1);
      // Each sink covers exactly its piece of destination, so a byte written to the wrong place
      // would overwrite another piece or be refused.
      PositionalBodySink sink(std::span<char>(destination).subspan(start, length));
      HttpRequest get{HttpMethod::get, server.url() + "/pack", {{"range", "bytes=" + std::to_string(start) + "-" + last}}};
      auto response = client.send(get, sink, cancel);
      ASSERT_TRUE(response.has_value()) << response.error().to_string();
      EXPECT_EQ(response->status, 206);
      EXPECT_EQ(response->header("content-range"),
                "bytes " + std::to_string(start) + "-" + last + "/" + std::to_string(object.size()));
      // The response body is empty because every byte went to the sink.
      EXPECT_TRUE(response->body.empty()) << "the sink took it";
      EXPECT_EQ(sink.received(), length);
    }
    // Any '.' left over would mean a piece did not land in its place.
    EXPECT_TRUE(destination == object);
  }
}

TEST(HttpClientStreamTest, ADownloadStreamsIntoAFileThroughTheFileSystemSeam) {
  const std::string object = pattern(4 << 20);
  LoopbackHttpServer server([&](const RecordedRequest& request) { return serve_range(object, request, 0); });
  common::testing::TempDirectory dir;
  auto file = common::posix_file_system()->create_for_write(dir / "object.bin");
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  std::shared_ptr<const common::File> destination = std::move(*file);
  // The lambda holds the shared file, so it stays open for every sink, and it turns file-system
  // errors into transport errors with the same message.
  auto writer = [destination](std::uint64_t offset, std::string_view bytes) -> std::expected<void, VolumeClientError> {
    auto written = destination->write_at(offset, bytes);
    if (!written) return std::unexpected(VolumeClientError::transport(written.error().message));
    return {};
  };
  HttpClient client;
  CancellationToken cancel;
  constexpr std::size_t kChunk = 1 << 20;
  // start runs down from 4 MiB to 3, 2, 1 and 0 MiB; since 4 MiB is a multiple of kChunk, the
  // subtraction never wraps, and the loop ends after fetching offset 0.
  for (std::size_t start = object.size(); start > 0;) {
    start -= kChunk;
    PositionalBodySink sink(writer, start, kChunk);
    HttpRequest get{HttpMethod::get, server.url() + "/o",
                    {{"range", "bytes=" + std::to_string(start) + "-" + std::to_string(start + kChunk - 1)}}};
    auto response = client.send(get, sink, cancel);
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
  }
  auto read_back = common::posix_file_system()->open_for_read(dir / "object.bin");
  ASSERT_TRUE(read_back.has_value());
  // One spare byte of room means a file longer than the object would show up as a read count above
  // object.size().
  std::string bytes(object.size() + 1, '\0');
  auto read = (*read_back)->read_at(0, bytes);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, object.size());
  bytes.resize(*read);
  EXPECT_TRUE(bytes == object);
}

TEST(HttpClientStreamTest, SinkOutcomesOverTheWire) {
  using testing::SinkOutcome;
  struct Case {
    std::string_view name;
    ScriptedReply reply;
    bool writer_fails;
    SinkOutcome outcome;
    std::string destination;
  };
  auto cut = [](ScriptedReply reply, std::size_t after) {
    reply.cut_after = after;
    return reply;
  };
  // The sink covers offsets 2 to 7 of a ten-dot buffer: "abcdef" fills them exactly; the 403 body
  // stays in the response and writes nothing; "abc" writes three bytes and then fails as short;
  // "abcdefgh" writes six bytes and refuses the rest; a refusing writer leaves every dot.
  const Case cases[] = {
      {"exact", ScriptedReply{200, {}, "abcdef"}, false, SinkOutcome{std::nullopt, false, 200}, "..abcdef.."},
      {"declined 403 keeps its body", ScriptedReply{403, {}, "<Error>AccessDenied</Error>"}, false,
       SinkOutcome{std::nullopt, false, 403, "<Error>AccessDenied</Error>"}, ".........."},
      {"short", ScriptedReply{200, {}, "abc"}, false,
       SinkOutcome{VolumeClientError::transport("answer body has 3 bytes, expected 6"), true}, "..abc....."},
      {"long", ScriptedReply{200, {}, "abcdefgh"}, false,
       SinkOutcome{VolumeClientError::transport("answer body exceeds the expected 6 bytes"), true}, "..abcdef.."},
      {"writer refuses", ScriptedReply{200, {}, "abcdef"}, true,
       SinkOutcome{VolumeClientError::transport("No space left on device"), true}, ".........."},
  };
  HttpClient client;
  CancellationToken cancel;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server([&](const RecordedRequest&) { return c.reply; });
    std::string destination(10, '.');
    auto writer = [&](std::uint64_t offset, std::string_view bytes) -> std::expected<void, VolumeClientError> {
      if (c.writer_fails) return std::unexpected(VolumeClientError::transport("No space left on device"));
      destination.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
      return {};
    };
    PositionalBodySink sink(writer, 2, 6);
    auto response = client.send(HttpRequest{HttpMethod::get, server.url() + "/o"}, sink, cancel);
    testing::expect_sink_outcome(response, sink, c.outcome);
    EXPECT_EQ(destination, c.destination);
  }

  // A connection that drops mid-body is a delivery failure with libcurl's text, not the sink's.
  LoopbackHttpServer dropping([&](const RecordedRequest&) { return cut(ScriptedReply{200, {}, "abcdef"}, 4); });
  std::string destination(6, '.');
  PositionalBodySink sink{std::span<char>(destination)};
  auto dropped = client.send(HttpRequest{HttpMethod::get, dropping.url() + "/o"}, sink, cancel);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_TRUE(dropped.error().is_transport());
  EXPECT_FALSE(sink.failure().has_value()) << dropped.error().to_string();
  // The four bytes before the cut land; the last two stay dots.
  EXPECT_EQ(destination, "abcd..");
}

TEST(HttpClientStreamTest, AStalledAnswerBecomesATransportErrorAfterTheStallTimeout) {
  std::latch release(1);
  LoopbackHttpServer server([&](const RecordedRequest&) {
    release.wait();
    return ScriptedReply{200, {}, "late"};
  });
  HttpClientOptions options;
  options.stall_timeout = std::chrono::seconds(0);  // raised to the 1 second minimum
  std::string destination(4, '.');
  PositionalBodySink sink{std::span<char>(destination)};
  CancellationToken cancel;
  auto started = std::chrono::steady_clock::now();
  auto response = HttpClient(options).send(HttpRequest{HttpMethod::get, server.url() + "/o"}, sink, cancel);
  auto waited = std::chrono::steady_clock::now() - started;
  // This lets the blocked handler return; without it the handler would wait on the latch forever.
  release.count_down();
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().is_transport()) << response.error().to_string();
  EXPECT_FALSE(sink.failure().has_value());
  // The lower bound of 900 ms leaves timer slack under the 1 second minimum.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(HttpClientStreamTest, OnlyTheFinalAnswersHeadersAreKept) {
  LoopbackHttpServer server([](const RecordedRequest&) {
    ScriptedReply reply{429,
                        {{"X-One", "a"},
                         {"Retry-After", "  3\t"},
                         {"x-dup", "1"},
                         {"X-DUP", "2"},
                         {"x-empty", ""}},
                        "slow down"};
    // The interim 103 carries its own link and retry-after headers; neither may appear in the
    // result.
    reply.interim = "HTTP/1.1 103 Early Hints\r\nlink: </style.css>\r\nretry-after: 60\r\n\r\n";
    return reply;
  });
  CancellationToken cancel;
  auto response = HttpClient().send(HttpMethod::get, server.url() + "/o", {}, std::nullopt, cancel);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->status, 429);
  EXPECT_EQ(response->body, "slow down");
  // The value "  3\t" is trimmed to "3", and 3 seconds become 3000 ms.
  EXPECT_EQ(response->retry_after_ms, 3000u) << "not the interim answer's";
  // Names keep their case and order, both duplicates stay, the value is trimmed, the empty value
  // is kept, and content-length 9 (the length of "slow down") comes last.
  EXPECT_EQ(response->headers, (HeaderList{{"X-One", "a"},
                                           {"Retry-After", "3"},
                                           {"x-dup", "1"},
                                           {"X-DUP", "2"},
                                           {"x-empty", ""},
                                           {"content-length", "9"}}));
  // With two headers of the same name, the lookup returns the first.
  EXPECT_EQ(response->header("x-dup"), "1");
  EXPECT_EQ(response->header("LINK"), std::nullopt);
}

}  // namespace
}  // namespace vireo::volume_client

// Downloads driven by untrusted answers: the volume service's GetFile answer (any bytes, any
// status) and the object store's answers to the signed GETs it leads to, played by the volume
// client's fake HTTP sender (tests/cpp/volume_client) on a manual clock, so retries cost nothing.
// This is where a pack member is read back (one ranged GET of the member inside its pack) and
// where chunk offsets and sizes from the network decide what is written where.
//
// The input: the GetFile status and body first, then a script of object answers (each honest,
// short, long, or a failure status).
//
// Invariants: nothing escapes; the writer sees `begin` once and only writes inside [0, length);
// a packed member is asked for with the exact range "bytes=<offset>-<offset+size-1>"; a download
// that succeeds wrote exactly content_length bytes for inline and packed content, and
// download_bytes (for answers of modest size) returns that many bytes.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/manual_clock.h"
#include "fake_http_sender.h"
#include "fuzz_support.h"
#include "quiet_protobuf.h"
#include "volume_client/client.h"
#include "volume_client/session.h"
#include "volume_download/download.h"

namespace vc = vireo::volume_client;
namespace vd = vireo::volume_download;
namespace v2 = vireo::volume::v2;
using vc::testing::FakeAnswer;
using vc::testing::FakeHttpSender;
using vc::testing::SentRequest;

namespace {

constexpr std::string_view kEndpoint = "https://volumes.test/api";
constexpr std::uint64_t kMaxServed = 1 << 20;

// Records what a download writes, without allocating the (untrusted) declared length.
class CheckingWriter final : public vd::ContentWriter {
 public:
  vd::Result<void> begin(std::uint64_t length) override {
    std::lock_guard lock(mutex_);
    FUZZ_CHECK(!begun_);
    begun_ = true;
    length_ = length;
    return {};
  }
  vd::Result<void> write_at(std::uint64_t offset, std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    FUZZ_CHECK(begun_);
    FUZZ_CHECK(offset <= length_ && bytes.size() <= length_ - offset);
    written_ += bytes.size();
    return {};
  }
  std::uint64_t written() const { return written_; }

 private:
  std::mutex mutex_;
  bool begun_ = false;
  std::uint64_t length_ = 0;
  std::uint64_t written_ = 0;
};

// The object store as scripted by the input.
class Script {
 public:
  Script(FuzzedDataProvider& input, v2::GetFileResponse answer) : input_(input), answer_(std::move(answer)) {}

  FakeAnswer object(const SentRequest& request) {
    std::lock_guard lock(mutex_);
    ++requests_;
    std::uint64_t wanted = 0;
    if (auto range = request.header("range")) {
      FUZZ_CHECK(answer_.has_packed());
      const auto& pack = answer_.packed().pack();
      FUZZ_CHECK(pack.size() > 0);
      FUZZ_CHECK(*range == "bytes=" + std::to_string(pack.offset()) + "-" + std::to_string(pack.offset() + pack.size() - 1));
      wanted = pack.size();
    } else if (answer_.has_chunked()) {
      for (const auto& chunk : answer_.chunked().chunks()) {
        if (chunk.signed_download_uri() == request.url) {
          wanted = chunk.size();
          break;
        }
      }
    }
    wanted = std::min(wanted, kMaxServed);
    switch (input_.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: case 1: return vc::testing::answer(input_.ConsumeBool() ? 206 : 200, std::string(wanted, 'o'));
      case 2: return vc::testing::answer(200, std::string(wanted / 2, 's'));
      case 3: return vc::testing::answer(200, std::string(wanted + 1 + input_.ConsumeIntegralInRange<int>(0, 9), 'l'));
      case 4: return vc::testing::answer(input_.PickValueInArray({403, 404, 416, 500, 503}), input_.ConsumeRandomLengthString(64));
      default: return vc::testing::transport_failure("connection reset");
    }
  }
  std::size_t requests() const { return requests_; }

 private:
  std::mutex mutex_;
  FuzzedDataProvider& input_;
  v2::GetFileResponse answer_;
  std::size_t requests_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quiet_protobuf_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint16_t status = input.ConsumeBool() ? 200 : input.PickValueInArray<std::uint16_t>({200, 404, 401, 503, 502});
  const std::string body = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 4096));
  v2::GetFileResponse decoded;
  const bool decodable = status == 200 && decoded.ParseFromString(body);

  auto sender = std::make_shared<FakeHttpSender>();
  Script script(input, decoded);
  sender->respond([&](const SentRequest& request) {
    if (request.url.starts_with(kEndpoint)) return vc::testing::answer(status, body);
    return script.object(request);
  });
  const auto client = vc::VolumeClient(std::string(kEndpoint), vc::BearerSession(vireo::common::SecretString(std::string_view("t"))))
                          .clone_with_transport(vc::HttpTransport(sender))
                          .with_clock(std::make_shared<vireo::common::ManualClock>());
  const vc::DownloadConfig config{.chunk_concurrency = 1, .max_chunk_retries = 2};
  vireo::common::CancellationToken cancel;

  CheckingWriter writer;
  auto info = vd::download_file(client, "vol", "file.bin", std::nullopt, config, writer, cancel);
  if (!decodable) {
    FUZZ_CHECK(!info);
    return 0;
  }
  auto length = vd::content_length(decoded);
  if (info && length) {
    if (decoded.has_packed() || decoded.content_case() == v2::GetFileResponse::kInlineData) {
      FUZZ_CHECK(writer.written() == *length);
    }
    if (*length <= kMaxServed && !decoded.has_chunked()) {
      auto bytes = vd::download_bytes(client, "vol", "file.bin", std::nullopt, config, cancel);
      if (bytes) FUZZ_CHECK(bytes->size() == *length);
    }
  }
  return 0;
}

// The batch router against a recording sink: which files share packs, which get packs of their
// own, how large files are cut into chunks and windows, what each uploaded file records, result
// order, identical content stored once, the transfer concurrency handed to the sink, and failures.
#include "volume_upload/upload_router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../common/temp_directory.h"
#include "volume_upload/content_hash.h"
#include "volume_upload/data_pack.h"

namespace vireo::volume_upload {
namespace {

using volume_client::ConnectCode;
using volume_client::UploadConfig;
using volume_client::VolumeClientError;

constexpr std::uint64_t kMiB4 = 4'194'304;

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 7;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Stores nothing: records every put_objects call (objects and concurrency) and answers with refs.
class RecordingSink final : public ObjectSink {
 public:
  struct Call {
    std::vector<PlannedObject> objects;
    std::uint64_t concurrency;
  };

  std::expected<std::vector<UploadedRef>, VolumeClientError> put_objects(
      std::vector<PlannedObject> objects, std::uint64_t concurrency, const common::CancellationToken&) const override {
    std::vector<UploadedRef> refs;
    for (const auto& object : objects) {
      EXPECT_EQ(object.hash, blake3_hex(object.bytes.view()));
      EXPECT_EQ(object.object_key, object_key_for(object.hash));
      refs.push_back({object.object_key, object.hash, object.bytes.size(), object.is_pack});
    }
    std::lock_guard lock(mutex_);
    if (fail_after_ && calls_.size() >= *fail_after_) return std::unexpected(VolumeClientError::transport("store down"));
    calls_.push_back({std::move(objects), concurrency});
    return refs;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void fail_after(std::size_t calls) { fail_after_ = calls; }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
  std::optional<std::size_t> fail_after_;
};

UploadFile bytes_file(std::string path, std::string data) {
  return {UploadContent::from_bytes(SharedBytes::adopt(std::move(data))), std::nullopt, std::move(path)};
}

// The member bytes a packed reference points at, read from the stored pack object.
std::string member_bytes(const RecordingSink& sink, const v2::PackedContentRef& packed) {
  for (const auto& call : sink.calls()) {
    for (const auto& object : call.objects) {
      if (object.is_pack && object.object_key == packed.pack().object_key()) {
        return std::string(object.bytes.view().substr(packed.pack().offset(), packed.pack().size()));
      }
    }
  }
  return "<no such pack>";
}

TEST(UploadRouterTest, DefaultRoutingAtTheFourMebibyteBoundaries) {
  const std::string small = pattern(10, 1), exact = pattern(kMiB4, 2), over = pattern(kMiB4 + 1, 3);
  std::vector<UploadFile> files = {bytes_file("small", small), bytes_file("exact", exact),
                                   bytes_file("empty", ""), bytes_file("over", over)};
  v2::FileMetadata mode;
  mode.set_mode(0640);
  files[0].metadata = mode;
  RecordingSink sink;
  auto uploaded = upload_batch_files(files, UploadConfig{}, sink, common::CancellationToken());
  ASSERT_TRUE(uploaded) << uploaded.error().to_string();
  ASSERT_EQ(uploaded->size(), 4u);
  // The file pipeline's files in input order, then the pack pipeline's.
  EXPECT_EQ((*uploaded)[0].path, "exact");
  EXPECT_EQ((*uploaded)[1].path, "empty");
  EXPECT_EQ((*uploaded)[2].path, "over");
  EXPECT_EQ((*uploaded)[3].path, "small");

  const UploadedFile& own = (*uploaded)[0];  // 4 MiB exactly misses a 4 MiB pack by its header
  ASSERT_TRUE(own.content.has_packed());
  EXPECT_EQ(own.content.packed().hash(), blake3_hex(exact));
  EXPECT_EQ(own.content.packed().size(), kMiB4);
  EXPECT_EQ(member_bytes(sink, own.content.packed()), exact);
  ASSERT_EQ(own.object_refs.size(), 1u);
  EXPECT_TRUE(own.object_refs[0].is_pack);
  EXPECT_EQ(own.object_refs[0].object_key, own.content.packed().pack().object_key());

  EXPECT_TRUE((*uploaded)[1].content.has_empty());
  EXPECT_TRUE((*uploaded)[1].object_refs.empty());

  const UploadedFile& chunked = (*uploaded)[2];
  ASSERT_TRUE(chunked.content.has_chunked());
  EXPECT_EQ(chunked.content.chunked().hash(), blake3_hex(over));
  EXPECT_EQ(chunked.content.chunked().size(), kMiB4 + 1);
  ASSERT_EQ(chunked.content.chunked().chunks_size(), 2);
  const auto& first = chunked.content.chunked().chunks(0);
  const auto& second = chunked.content.chunked().chunks(1);
  EXPECT_EQ(first.offset(), 0u);
  EXPECT_EQ(first.size(), kMiB4);
  EXPECT_EQ(first.hash(), blake3_hex(std::string_view(over).substr(0, kMiB4)));
  EXPECT_EQ(first.object_key(), object_key_for(first.hash()));
  EXPECT_EQ(second.offset(), kMiB4);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_EQ(second.hash(), blake3_hex(std::string_view(over).substr(kMiB4)));
  ASSERT_EQ(chunked.object_refs.size(), 2u);
  EXPECT_FALSE(chunked.object_refs[0].is_pack);
  EXPECT_EQ(chunked.object_refs[1].hash, second.hash());

  const UploadedFile& packed = (*uploaded)[3];
  ASSERT_TRUE(packed.content.has_packed());
  EXPECT_EQ(member_bytes(sink, packed.content.packed()), small);
  ASSERT_TRUE(packed.metadata);
  EXPECT_EQ(packed.metadata->mode(), 0640u);
}

TEST(UploadRouterTest, SmallFilesShareSealedPacksAndIdenticalContentIsStoredOnce) {
  UploadConfig config;
  config.max_pack_bytes = 10'000;
  config.file_concurrency = 2;
  std::vector<UploadFile> files;
  std::vector<std::string> contents;
  for (int i = 0; i < 12; ++i) {
    contents.push_back(i == 5 ? contents[1] : pattern(2'000 + i, 10 + i));  // file 5 repeats file 1
    files.push_back(bytes_file("f" + std::to_string(i), contents.back()));
  }
  RecordingSink sink;
  auto uploaded = upload_batch_files(files, config, sink, common::CancellationToken());
  ASSERT_TRUE(uploaded) << uploaded.error().to_string();
  ASSERT_EQ(uploaded->size(), 12u);
  std::size_t packs = 0;
  for (const auto& call : sink.calls()) {
    ASSERT_EQ(call.objects.size(), 1u);
    ASSERT_TRUE(call.objects[0].is_pack);
    EXPECT_LE(call.objects[0].bytes.size(), 10'000u);
    ++packs;
  }
  EXPECT_GE(packs, 3u);
  EXPECT_LE(packs, 4u);
  for (std::size_t i = 0; i < uploaded->size(); ++i) {
    const UploadedFile& file = (*uploaded)[i];
    EXPECT_EQ(file.path, "f" + std::to_string(i));  // packs sealed in order, members in order
    ASSERT_TRUE(file.content.has_packed());
    EXPECT_EQ(member_bytes(sink, file.content.packed()), contents[i]);
  }
  // Files 1 and 5 share one member of one pack.
  const auto& a = (*uploaded)[1].content.packed().pack();
  const auto& b = (*uploaded)[5].content.packed().pack();
  if (a.object_key() == b.object_key()) {
    EXPECT_EQ(a.offset(), b.offset());
  }
}

TEST(UploadRouterTest, LargeFilesMoveInWindowsWithTheirShareOfTransferSlots) {
  UploadConfig config;
  config.chunk_size = 1'000;
  config.max_pack_bytes = 500;
  config.chunk_concurrency = 8;
  config.file_concurrency = 4;
  // Three large files: each gets 8 / 3 = 2 transfers, windows of 1 chunk, 2 windows in flight.
  std::vector<std::string> contents = {pattern(5'500, 1), pattern(1'000, 2), pattern(3'001, 3)};
  std::vector<UploadFile> files;
  for (std::size_t i = 0; i < contents.size(); ++i) files.push_back(bytes_file("big" + std::to_string(i), contents[i]));
  RecordingSink sink;
  auto uploaded = upload_batch_files(files, config, sink, common::CancellationToken());
  ASSERT_TRUE(uploaded) << uploaded.error().to_string();
  for (const auto& call : sink.calls()) {
    EXPECT_EQ(call.concurrency, 2u);
    EXPECT_EQ(call.objects.size(), 1u);  // windows of max(2 / 2, 1) chunks
  }
  EXPECT_EQ(sink.calls().size(), 6u + 1u + 4u);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const auto& chunked = (*uploaded)[i].content.chunked();
    EXPECT_EQ(chunked.hash(), blake3_hex(contents[i]));
    std::string joined;
    std::uint64_t offset = 0;
    for (const auto& chunk : chunked.chunks()) {
      EXPECT_EQ(chunk.offset(), offset);
      offset += chunk.size();
      joined += contents[i].substr(chunk.offset(), chunk.size());
      EXPECT_EQ(chunk.hash(), blake3_hex(contents[i].substr(chunk.offset(), chunk.size())));
    }
    EXPECT_EQ(joined, contents[i]);
    EXPECT_EQ(static_cast<std::size_t>(chunked.chunks_size()), (*uploaded)[i].object_refs.size());
  }

  // One large file with 64 transfer slots: windows of 32 chunks.
  config.chunk_concurrency = 64;
  RecordingSink wide;
  std::vector<UploadFile> one = {bytes_file("one", pattern(70'500, 4))};
  ASSERT_TRUE(upload_batch_files(one, config, wide, common::CancellationToken()));
  ASSERT_EQ(wide.calls().size(), 3u);
  std::vector<std::size_t> window_sizes;
  for (const auto& call : wide.calls()) {
    EXPECT_EQ(call.concurrency, 64u);
    window_sizes.push_back(call.objects.size());
  }
  std::ranges::sort(window_sizes);
  EXPECT_EQ(window_sizes, (std::vector<std::size_t>{7, 32, 32}));
}

// Windows that finish out of order: the first window's upload is held until `hold_for` other
// windows have been stored (or one fails), so those must leave their records for it to take in.
class OutOfOrderSink final : public ObjectSink {
 public:
  explicit OutOfOrderSink(bool fail_second, std::size_t hold_for = 1) : fail_second_(fail_second), hold_for_(hold_for) {}

  std::expected<std::vector<UploadedRef>, VolumeClientError> put_objects(
      std::vector<PlannedObject> objects, std::uint64_t, const common::CancellationToken&) const override {
    std::unique_lock lock(mutex_);
    const bool first = objects.front().bytes.view() == first_chunk_;
    if (first) {
      // Held until enough other windows have been handled (2 s at most: then the test fails below).
      released_ = changed_.wait_for(lock, std::chrono::seconds(2), [&] { return others_ >= hold_for_; });
      // Windows that were free to go have gone; any further one would be stored within this pause.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      lock.lock();
      others_at_release_ = others_;
    } else {
      ++others_;
      changed_.notify_all();
      if (fail_second_) return std::unexpected(VolumeClientError::transport("store down"));
    }
    std::vector<UploadedRef> refs;
    for (const auto& object : objects) refs.push_back({object.object_key, object.hash, object.bytes.size(), false});
    return refs;
  }

  std::string first_chunk_;
  const bool fail_second_;
  const std::size_t hold_for_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::size_t others_ = 0, others_at_release_ = 0;
  mutable bool released_ = false;
};

void expect_chunks_in_order(const UploadedFile& uploaded, const std::string& content, std::uint64_t chunk_size) {
  const auto& chunked = uploaded.content.chunked();
  EXPECT_EQ(chunked.hash(), blake3_hex(content));
  const auto count = static_cast<int>((content.size() + chunk_size - 1) / chunk_size);
  ASSERT_EQ(chunked.chunks_size(), count);
  for (int c = 0; c < count; ++c) {
    const std::uint64_t offset = static_cast<std::uint64_t>(c) * chunk_size;
    EXPECT_EQ(chunked.chunks(c).offset(), offset);
    EXPECT_EQ(chunked.chunks(c).hash(), blake3_hex(content.substr(static_cast<std::size_t>(offset), chunk_size)));
    EXPECT_EQ(uploaded.object_refs[static_cast<std::size_t>(c)].hash, chunked.chunks(c).hash());
  }
}

TEST(UploadRouterTest, ChunkWindowsFinishingOutOfOrderAreRecordedInOrder) {
  UploadConfig config;
  config.chunk_size = 1'000;
  config.max_pack_bytes = 500;   // so the file is chunked
  config.chunk_concurrency = 4;  // windows of 2 chunks, 2 in flight
  const std::string content = pattern(9'500, 21);  // 10 chunks, 5 windows
  std::vector<UploadFile> files = {bytes_file("big", content)};
  OutOfOrderSink sink(/*fail_second=*/false);
  sink.first_chunk_ = content.substr(0, 1'000);
  auto uploaded = upload_batch_files(files, config, sink, common::CancellationToken());
  ASSERT_TRUE(uploaded) << uploaded.error().to_string();
  EXPECT_TRUE(sink.released_);  // the second window was stored while the first was held
  expect_chunks_in_order((*uploaded)[0], content, 1'000);

  // The second window fails while the first is held: the call ends with that error, no window
  // is left waiting for its turn.
  OutOfOrderSink failing(/*fail_second=*/true);
  failing.first_chunk_ = content.substr(0, 1'000);
  auto failed = upload_batch_files(files, config, failing, common::CancellationToken());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), VolumeClientError::transport("store down"));
}

TEST(UploadRouterTest, ASlowWindowHoldsBackNoneOfTheSevenWindowsAfterIt) {
  if (!blake3_subtrees_supported()) GTEST_SKIP() << "finished windows keep their chunks without subtree hashing";
  // Power-of-two chunks hash as subtrees, so a finished window keeps no chunk bytes and frees its
  // place in flight: while the first window is held, the seven after it are read and stored (not
  // just the one beside it), and the one after those waits for the first: at most eight windows
  // from the first unrecorded one on.
  UploadConfig config;
  config.chunk_size = 2'048;
  config.max_pack_bytes = 500;
  config.chunk_concurrency = 4;  // windows of 2 chunks, 2 in flight
  const std::string content = pattern(2'048 * 2 * 12 - 300, 22);  // 24 chunks, 12 windows
  std::vector<UploadFile> files = {bytes_file("big", content)};
  OutOfOrderSink sink(/*fail_second=*/false, /*hold_for=*/7);
  sink.first_chunk_ = content.substr(0, 2'048);
  auto uploaded = upload_batch_files(files, config, sink, common::CancellationToken());
  ASSERT_TRUE(uploaded) << uploaded.error().to_string();
  EXPECT_TRUE(sink.released_);
  EXPECT_EQ(sink.others_at_release_, 7u);
  expect_chunks_in_order((*uploaded)[0], content, 2'048);
}

// Keeps a copy of every stored object by key (so the uploader's buffers are free to be reused at
// once) after checking its hash.
class CopyingSink final : public ObjectSink {
 public:
  std::expected<std::vector<UploadedRef>, VolumeClientError> put_objects(
      std::vector<PlannedObject> objects, std::uint64_t, const common::CancellationToken&) const override {
    std::vector<UploadedRef> refs;
    std::lock_guard lock(mutex_);
    for (const auto& object : objects) {
      EXPECT_EQ(object.hash, blake3_hex(object.bytes.view()));
      stored_[object.object_key] = std::string(object.bytes.view());
      refs.push_back({object.object_key, object.hash, object.bytes.size(), object.is_pack});
    }
    return refs;
  }

  std::string stored(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = stored_.find(key);
    return found == stored_.end() ? "<not stored>" : found->second;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::string> stored_;
};

// Chunked files from disk and from memory: chunk lengths that are a power-of-two multiple of the
// read piece, other multiples of it, smaller than it, and of no use to the tree hash at all; files
// ending on and off a piece. Every chunk's bytes, hash and offset and the whole-file hash must be
// exactly those of the content, whatever route the hashing took, with buffers reused in between.
TEST(UploadRouterTest, ChunkedFilesHashExactlyWhateverTheChunkLength) {
  struct Case {
    std::uint64_t chunk_size;
    std::size_t file_size;
  };
  const std::vector<Case> cases = {
      {kMiB4, 3 * kMiB4 + 512 * 1024 + 5},  // last chunk: whole pieces, then a short one
      {kMiB4, 2 * kMiB4},                   // ends on a chunk: nothing fed as bytes
      {1 << 20, 5 * (1 << 20) + 700 * 1024},
      {1'572'864, 5 * (1 << 20) + 3},       // 3 pieces per chunk, not a power of two
      {512 * 1024, 2 * (1 << 20)},          // one piece per chunk, file ends on a piece
      {64 * 1024, (1 << 20) + 100},         // chunks smaller than a piece
      {1'000'000, 3'100'000},               // a whole piece, then a short one, in every chunk
      {100'000, 1'234'567},                 // no aligned pieces at all
  };
  common::testing::TempDirectory directory;
  for (const Case& c : cases) {
    SCOPED_TRACE("chunk_size " + std::to_string(c.chunk_size) + ", file " + std::to_string(c.file_size));
    const std::string content = pattern(c.file_size, static_cast<unsigned>(c.chunk_size % 1000 + c.file_size % 97));
    const std::string path = directory / ("f" + std::to_string(c.chunk_size) + "_" + std::to_string(c.file_size));
    std::ofstream(path, std::ios::binary) << content;
    UploadConfig config;
    config.chunk_size = c.chunk_size;
    config.max_pack_bytes = 1'000;  // chunked, whatever the size
    config.chunk_concurrency = 4;   // windows of 2 chunks: buffers go round several times
    for (bool on_disk : {true, false}) {
      SCOPED_TRACE(on_disk ? "local file" : "in memory");
      std::vector<UploadFile> files = {on_disk ? UploadFile{UploadContent::from_local_path(path), std::nullopt, "big"}
                                               : bytes_file("big", content)};
      CopyingSink sink;
      auto uploaded = upload_batch_files(files, config, sink, common::CancellationToken());
      ASSERT_TRUE(uploaded) << uploaded.error().to_string();
      const auto& chunked = (*uploaded)[0].content.chunked();
      EXPECT_EQ(chunked.hash(), blake3_hex(content));
      EXPECT_EQ(chunked.size(), c.file_size);
      std::uint64_t offset = 0;
      for (const auto& chunk : chunked.chunks()) {
        ASSERT_EQ(chunk.offset(), offset);
        const std::string expected = content.substr(chunk.offset(), chunk.size());
        EXPECT_EQ(chunk.hash(), blake3_hex(expected));
        EXPECT_TRUE(sink.stored(chunk.object_key()) == expected) << "chunk at " << chunk.offset();
        offset += chunk.size();
      }
      EXPECT_EQ(offset, c.file_size);
    }
  }
}

TEST(UploadRouterTest, ConfigurationBeyondTheObjectLimitIsRefusedBeforeAnySourceOpens) {
  UploadConfig config;
  config.chunk_size = 67'108'865;
  RecordingSink sink;
  std::vector<UploadFile> files = {{UploadContent::from_local_path("/nonexistent/file"), std::nullopt, "x"}};
  auto uploaded = upload_batch_files(files, config, sink, common::CancellationToken());
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error(), VolumeClientError::connect(ConnectCode::invalid_argument,
                                                         "upload chunk_size of 67108865 bytes exceeds the 67108864 "
                                                         "byte maximum object size"));
  config.chunk_size = 0;  // cut as 1-byte chunks
  config.max_pack_bytes = 0;
  std::vector<UploadFile> tiny = {bytes_file("t", "abc")};
  auto cut = upload_batch_files(tiny, config, sink, common::CancellationToken());
  ASSERT_TRUE(cut) << cut.error().to_string();
  EXPECT_EQ((*cut)[0].content.chunked().chunks_size(), 3);
}

TEST(UploadRouterTest, TheFirstFailureEndsTheBatch) {
  RecordingSink sink;
  sink.fail_after(0);
  std::vector<UploadFile> files = {bytes_file("a", "x"), bytes_file("b", pattern(kMiB4 + 5, 1))};
  auto uploaded = upload_batch_files(files, UploadConfig{}, sink, common::CancellationToken());
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error(), VolumeClientError::transport("store down"));

  RecordingSink fine;
  std::vector<UploadFile> missing = {bytes_file("a", "x"), {UploadContent::from_local_path("/nonexistent/f"), std::nullopt, "b"}};
  auto opened = upload_batch_files(missing, UploadConfig{}, fine, common::CancellationToken());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), VolumeClientError::transport("No such file or directory"));
  EXPECT_TRUE(fine.calls().empty());  // nothing stored before every source opened

  auto none = upload_batch_files({}, UploadConfig{}, fine, common::CancellationToken());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fine.calls().empty());
}

// Counts pack uploads in flight; each takes a moment. With `linger`, the last two of `total`
// uploads wait (up to 2 s) for each other, so uploads that overlap show up without relying on
// timing luck; `fail_at` makes that upload (0-based) fail.
class ConcurrencySink final : public ObjectSink {
 public:
  ConcurrencySink(bool linger, std::optional<std::size_t> fail_at = std::nullopt) : linger_(linger), fail_at_(fail_at) {}

  std::expected<std::vector<UploadedRef>, VolumeClientError> put_objects(
      std::vector<PlannedObject> objects, std::uint64_t, const common::CancellationToken&) const override {
    std::unique_lock lock(mutex_);
    const std::size_t index = started_++;
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    joined_.notify_all();
    if (linger_ && index + 2 >= total_) {
      joined_.wait_for(lock, std::chrono::seconds(2), [&] { return in_flight_ >= 2 || done_ + 1 == total_; });
    } else {
      joined_.wait_for(lock, std::chrono::milliseconds(2));
    }
    --in_flight_;
    ++done_;
    joined_.notify_all();
    if (fail_at_ == index) return std::unexpected(VolumeClientError::transport("store down"));
    std::vector<UploadedRef> refs;
    for (const auto& object : objects) refs.push_back({object.object_key, object.hash, object.bytes.size(), object.is_pack});
    return refs;
  }

  std::size_t max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }
  std::size_t started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  void expect_total(std::size_t total) { total_ = total; }

 private:
  const bool linger_;
  const std::optional<std::size_t> fail_at_;
  mutable std::mutex mutex_;
  mutable std::condition_variable joined_;
  mutable std::size_t in_flight_ = 0, max_in_flight_ = 0, started_ = 0, done_ = 0;
  std::size_t total_ = 0;
};

TEST(UploadRouterTest, PackUploadsOverlapReadingWithinFileConcurrencyAndKeepFileOrder) {
  // 40 files of 2,000 bytes in packs of at most 10,000 bytes: 4 files per pack, 10 packs.
  std::vector<UploadFile> files;
  for (int i = 0; i < 40; ++i) files.push_back(bytes_file("f" + std::to_string(i), pattern(2'000, 100 + i)));
  for (const std::uint64_t file_concurrency : {1u, 2u, 4u}) {
    SCOPED_TRACE(file_concurrency);
    UploadConfig config;
    config.max_pack_bytes = 10'000;
    config.file_concurrency = file_concurrency;
    // With one slot nothing may overlap, so there is nobody to wait for.
    ConcurrencySink sink(/*linger=*/file_concurrency > 1);
    sink.expect_total(10);
    auto uploaded = upload_batch_files(files, config, sink, common::CancellationToken());
    ASSERT_TRUE(uploaded) << uploaded.error().to_string();
    EXPECT_EQ(sink.started(), 10u);
    ASSERT_EQ(uploaded->size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ((*uploaded)[i].path, files[i].path);
    EXPECT_LE(sink.max_in_flight(), file_concurrency);
    // The last pack, sealed when the files run out, goes up beside the one before it.
    if (file_concurrency > 1) {
      EXPECT_EQ(sink.max_in_flight(), 2u);
    }
  }

  // A pack that fails in the middle ends the pipeline: later packs are not stored.
  UploadConfig config;
  config.max_pack_bytes = 10'000;
  config.file_concurrency = 2;
  ConcurrencySink failing(/*linger=*/false, /*fail_at=*/3);
  auto failed = upload_batch_files(files, config, failing, common::CancellationToken());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), VolumeClientError::transport("store down"));
  EXPECT_LE(failing.started(), 5u);
}

TEST(UploadRouterTest, ProgressCountsEveryRouteOnceItsObjectsAreStored) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"shared pack", {10, 20, 30}},
      {"own pack", {kMiB4}},
      {"empty", {0, 0}},
      {"chunked", {kMiB4 + 1}},
      {"every route", {7, kMiB4, 0, 2 * kMiB4 + 3}},
      {"no files", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UploadFile> files;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      files.push_back(bytes_file("f" + std::to_string(i), pattern(c.sizes[i], static_cast<unsigned>(i))));
      bytes += c.sizes[i];
    }
    RecordingSink sink;
    common::TransferProgress progress;
    auto uploaded = upload_batch_files(files, UploadConfig{}, sink, common::CancellationToken(), &progress);
    ASSERT_TRUE(uploaded) << uploaded.error().to_string();
    EXPECT_EQ(progress.snapshot(), (common::TransferProgressSnapshot{files.size(), files.size(), bytes, bytes, 0}));
  }

  // A failed store counts the totals but no file as done.
  RecordingSink failing;
  failing.fail_after(0);
  common::TransferProgress progress;
  std::vector<UploadFile> files = {bytes_file("a", "xy"), bytes_file("b", pattern(kMiB4 + 5, 1))};
  ASSERT_FALSE(upload_batch_files(files, UploadConfig{}, failing, common::CancellationToken(), &progress));
  EXPECT_EQ(progress.snapshot(), (common::TransferProgressSnapshot{0, 2, 0, kMiB4 + 7, 0}));
}

}  // namespace
}  // namespace vireo::volume_upload

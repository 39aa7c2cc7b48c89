#include "volume_upload/prepare_files.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/buffer_pool.h"
#include "common/executor.h"
#include "common/parallel_for.h"
#include "volume_upload/file_tree_commit_id.h"

namespace vireo::volume_upload {

using volume_client::VolumeClientError;

namespace {

// One read of a local file's next piece, made ahead on a pool worker while the current piece is
// hashed, so reading and hashing overlap. Whichever thread gets to it first makes the read: when
// the pool has no worker free, the hashing thread claims it and reads itself, so it never waits
// for a task that has not started.
struct ReadAhead {
  // Reads `length` bytes at `offset` into `buffer_in` (resized; its memory reused).
  ReadAhead(UploadSource source_in, std::uint64_t offset_in, std::size_t length, std::vector<char> buffer_in,
            common::CancellationToken cancel_in)
      : source(std::move(source_in)), offset(offset_in), buffer(std::move(buffer_in)), cancel(std::move(cancel_in)) {
    buffer.resize(length);
  }

  // Makes the read unless another thread claimed it. Returns at once if claimed elsewhere.
  void run_if_unclaimed() {
    {
      std::lock_guard lock(mutex);
      if (claimed) return;
      claimed = true;
    }
    auto read = source.read_local_into(offset, buffer, cancel);
    {
      std::lock_guard lock(mutex);
      result = std::move(read);
      done = true;
    }
    finished.notify_all();
  }

  // The read's outcome, made here if no worker has started it.
  std::expected<void, VolumeClientError>& wait() {
    run_if_unclaimed();
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
    return result;
  }

  const UploadSource source;
  const std::uint64_t offset;
  std::vector<char> buffer;
  const common::CancellationToken cancel;
  std::mutex mutex;
  std::condition_variable finished;
  bool claimed = false;                                 // guarded by `mutex`
  bool done = false;                                    // guarded by `mutex`
  std::expected<void, VolumeClientError> result;        // guarded by `mutex`
};

// A large local file on every core: aligned 512 KiB pieces, each read and hashed as a BLAKE3
// subtree by whichever thread claims it, then merged in order by the calling thread. A piece is
// small enough that the buffer it is read into stays in the thread's cache while it is hashed, so
// the read(2) copy costs little memory traffic; each running item holds one buffer of a small
// pool, reused throughout.
constexpr std::uint64_t kSubtreePieceBytes = 512 * 1024;
constexpr std::uint64_t kSubtreePiecesPerWave = 512;  // 256 MiB between joins

std::expected<ContentHash, VolumeClientError> hash_local_file_in_subtrees(const UploadSource& source,
                                                                          const common::CancellationToken& cancel) {
  const std::uint64_t size = source.size();
  const std::uint64_t pieces = size / kSubtreePieceBytes;
  const std::size_t threads = common::Executor::default_parallelism();
  const auto buffers = common::BufferPool::create(kSubtreePieceBytes, threads);
  Blake3Hasher hasher;
  for (std::uint64_t first = 0; first < pieces; first += kSubtreePiecesPerWave) {
    const auto count = static_cast<std::size_t>(std::min(kSubtreePiecesPerWave, pieces - first));
    auto subtrees = common::parallel_for<Blake3Subtree, VolumeClientError>(
        count, threads, cancel,
        [&](std::size_t i, const common::CancellationToken& item_cancel) -> std::expected<Blake3Subtree, VolumeClientError> {
          const std::uint64_t offset = (first + i) * kSubtreePieceBytes;
          const std::shared_ptr<char[]> buffer = common::BufferPool::take(buffers);
          const std::span<char> piece(buffer.get(), kSubtreePieceBytes);
          if (auto read = source.read_local_into(offset, piece, item_cancel); !read) {
            return std::unexpected(std::move(read.error()));
          }
          return blake3_subtree(std::string_view(piece.data(), piece.size()), offset);
        });
    if (!subtrees) return std::unexpected(std::move(subtrees.error()));
    for (const Blake3Subtree& subtree : *subtrees) hasher.append_subtree(subtree);
  }
  if (const std::uint64_t tail = size - pieces * kSubtreePieceBytes; tail > 0) {
    const std::shared_ptr<char[]> buffer = common::BufferPool::take(buffers);
    const std::span<char> piece(buffer.get(), static_cast<std::size_t>(tail));
    if (auto read = source.read_local_into(pieces * kSubtreePieceBytes, piece, cancel); !read) {
      return std::unexpected(std::move(read.error()));
    }
    hasher.update(std::string_view(piece.data(), piece.size()));
  }
  return hasher.finalize();
}

std::expected<ContentHash, VolumeClientError> hash_local_file(const UploadSource& source,
                                                              const common::CancellationToken& cancel) {
  // A file of less than two of the reads below has nothing to share out.
  if (blake3_subtrees_supported() && source.size() >= 2 * kHashPieceBytes) {
    return hash_local_file_in_subtrees(source, cancel);
  }
  Blake3Hasher hasher;
  const std::uint64_t size = source.size();
  // Two buffers in turn, allocated once: fresh 4 MiB allocations per piece would cost a page fault
  // per 4 KiB, as much as the read itself.
  std::vector<char> current(static_cast<std::size_t>(std::min(kHashPieceBytes, size)));
  std::vector<char> spare;
  if (auto read = source.read_local_into(0, current, cancel); !read) return std::unexpected(read.error());
  for (std::uint64_t offset = current.size(); true;) {
    std::shared_ptr<ReadAhead> next;
    if (offset < size) {
      const auto length = static_cast<std::size_t>(std::min(kHashPieceBytes, size - offset));
      next = std::make_shared<ReadAhead>(source, offset, length, std::move(spare), cancel);
      common::Executor::shared().submit([next] { next->run_if_unclaimed(); });
      offset += length;
    }
    hasher.update(std::string_view(current.data(), current.size()));
    if (!next) break;
    if (auto& read = next->wait(); !read) return std::unexpected(read.error());
    // The worker is done with the buffer once `done` is set; the hasher takes it over and the
    // hashed one becomes the spare.
    spare = std::exchange(current, std::move(next->buffer));
  }
  return hasher.finalize();
}

}  // namespace

std::expected<ContentHash, VolumeClientError> hash_source(const UploadSource& source,
                                                          const common::CancellationToken& cancel) {
  Blake3Hasher hasher;
  const std::uint64_t size = source.size();
  if (const SharedBytes* bytes = source.bytes()) {
    // In place: the pieces only bound how long a cancellation waits.
    for (std::uint64_t offset = 0; offset < size; offset += kHashPieceBytes) {
      if (cancel.is_cancelled()) return std::unexpected(volume_client::cancelled_error());
      hasher.update(bytes->view().substr(offset, std::min(kHashPieceBytes, size - offset)));
    }
    return hasher.finalize();
  }
  if (source.local_file() != nullptr) return hash_local_file(source, cancel);
  for (std::uint64_t offset = 0; offset < size;) {
    const std::uint64_t length = std::min(kHashPieceBytes, size - offset);
    auto piece = source.read_chunk(offset, length, cancel);
    if (!piece) return std::unexpected(std::move(piece.error()));
    hasher.update(piece->view());
    offset += length;
  }
  return hasher.finalize();
}

std::expected<PreparedFiles, VolumeClientError> prepare_files(std::span<const UploadFile> files,
                                                              std::optional<std::string_view> ref_name,
                                                              const common::CancellationToken& cancel) {
  PreparedFiles prepared;
  prepared.files.reserve(files.size());
  for (const UploadFile& file : files) {
    auto source = file.content.local_path(cancel);
    if (!source) return std::unexpected(std::move(source.error()));
    UploadedFile identified;
    identified.path = file.path;
    const std::uint64_t size = source->size();
    if (size == 0) {
      identified.content.mutable_empty();
    } else {
      auto hash = hash_source(*source, cancel);
      if (!hash) return std::unexpected(std::move(hash.error()));
      v2::ChunkedContentRef* chunked = identified.content.mutable_chunked();
      chunked->set_hash(hash_hex(*hash));
      chunked->set_size(size);
    }
    identified.metadata = file.metadata ? file.metadata : file.content.file_metadata();
    prepared.files.push_back(std::move(identified));
  }
  prepared.sources.assign(files.begin(), files.end());
  prepared.ref_name = std::string(ref_name.value_or(kDefaultRefName));
  auto commit_id = file_tree_commit_id(prepared.ref_name, prepared.files);
  if (!commit_id) return std::unexpected(std::move(commit_id.error()));
  prepared.commit_id = std::move(*commit_id);
  return prepared;
}

}  // namespace vireo::volume_upload

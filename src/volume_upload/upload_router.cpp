#include "volume_upload/upload_router.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/buffer_pool.h"
#include "common/clock.h"
#include "common/logging.h"
#include "common/parallel_for.h"
#include "volume_client/log_targets.h"
#include "volume_upload/content_hash.h"
#include "volume_upload/data_pack.h"
#include "volume_upload/object_limits.h"
#include "volume_upload/upload_routing.h"

namespace vireo::volume_upload {

using volume_client::UploadConfig;
using volume_client::VolumeClientError;

namespace {

template <class T>
using Result = std::expected<T, VolumeClientError>;

void log_debug(auto make_message) {
  common::log(common::LogLevel::Debug, volume_client::kUploadLogTarget, make_message);
}

std::uint64_t at_least_one(std::uint64_t n) { return std::max<std::uint64_t>(n, 1); }

// A file of the batch with its opened source.
struct OpenedFile {
  const UploadFile* file = nullptr;
  UploadSource source;
};

// The metadata an uploaded file carries: its own, else the local file's.
std::optional<v2::FileMetadata> metadata_of(const UploadFile& file) {
  return file.metadata ? file.metadata : file.content.file_metadata();
}

// A file read whole and hashed, waiting for its pack.
struct PackMember {
  const OpenedFile* opened = nullptr;
  ContentHash hash{};
};

// Stores one sealed pack and describes its members.
Result<std::vector<UploadedFile>> upload_pack(const SealedDataPack& pack, const std::vector<PackMember>& members,
                                              const ObjectSink& sink, std::uint64_t transfer_concurrency,
                                              const common::CancellationToken& cancel,
                                              common::TransferProgress* progress) {
  if (auto ok = check_object_size(pack.data()->size()); !ok) return std::unexpected(std::move(ok.error()));
  const std::string id = pack.id();
  PlannedObject object{object_key_for(id), id, SharedBytes(pack.data()), true};
  auto refs = sink.put_objects({std::move(object)}, transfer_concurrency, cancel);
  if (!refs) return std::unexpected(std::move(refs.error()));
  std::vector<UploadedFile> files;
  files.reserve(members.size());
  for (const PackMember& member : members) {
    auto content = pack.packed_content_ref(member.hash);
    if (!content) return std::unexpected(std::move(content.error()));
    UploadedFile uploaded;
    uploaded.metadata = metadata_of(*member.opened->file);
    uploaded.path = member.opened->file->path;
    uploaded.object_refs.push_back(refs->front());
    uploaded.content = std::move(*content);
    files.push_back(std::move(uploaded));
  }
  if (progress != nullptr) {
    std::uint64_t bytes = 0;
    for (const PackMember& member : members) bytes += member.opened->source.size();
    progress->add_files_done(members.size());
    progress->add_bytes_done(bytes);
  }
  return files;
}

// The pack pipeline. Files are read whole (at most `file_concurrency` reads in flight) and appended
// to packs in order; a sealed pack goes up while the files of the next one are read, at most
// `file_concurrency` pack uploads at once. Results follow the packs' seal order, so a commit lists
// the files the same way on every run.
//
// Each step runs two independent tasks side by side and joins them: the uploads of the packs sealed
// in the previous step, and reading on until the open pack seals (or the files run out). Neither
// waits for the other, so the step completes on a narrowed pool too. Memory stays bounded by the
// pack limit: the open builder, one read wave (about the pack's remaining room) and the packs of
// one step.
Result<std::vector<UploadedFile>> pack_and_upload(const std::vector<const OpenedFile*>& list,
                                                  const UploadConfig& config, const ObjectSink& sink,
                                                  const common::CancellationToken& cancel,
                                                  common::TransferProgress* progress) {
  const std::uint64_t limit = pack_limit(config.max_pack_bytes);
  const std::uint64_t concurrency = at_least_one(config.file_concurrency);
  struct Sealed {
    SealedDataPack pack;
    std::vector<PackMember> members;
  };
  using Uploaded = std::vector<UploadedFile>;
  // Uploads the first `count` packs of `packs`, at most `at_once` at a time; their files in pack order.
  auto upload_packs = [&](const std::vector<Sealed>& packs, std::size_t count, std::uint64_t at_once,
                          const common::CancellationToken& upload_cancel) -> Result<Uploaded> {
    auto uploaded = common::parallel_for<Uploaded, VolumeClientError>(
        count, at_once, upload_cancel, [&](std::size_t i, const common::CancellationToken& item_cancel) {
          return upload_pack(packs[i].pack, packs[i].members, sink, config.chunk_concurrency, item_cancel, progress);
        });
    if (!uploaded) return std::unexpected(std::move(uploaded.error()));
    Uploaded files;
    for (auto& pack_files : *uploaded) std::ranges::move(pack_files, std::back_inserter(files));
    return files;
  };

  DataPackBuilder builder;
  std::vector<PackMember> members;
  std::size_t next = 0;  // the first file not read yet
  // Reads waves of files in order until at least one pack has sealed into `fresh` or no file is left.
  auto read_until_sealed = [&](std::vector<Sealed>& fresh, const common::CancellationToken& read_cancel) -> Result<void> {
    while (fresh.empty() && next < list.size()) {
      // A wave fills about the open pack's remaining room (at least one file), so the reads of a
      // wave rarely straddle two packs and a wave is joined once per pack, not once per few files.
      const std::uint64_t room = limit > builder.sealed_size() ? limit - builder.sealed_size() : 0;
      std::size_t count = 0;
      for (std::uint64_t planned = 0; next + count < list.size(); ++count) {
        const std::uint64_t size = list[next + count]->source.size();
        if (count > 0 && planned + size > room) break;
        planned += size;
      }
      struct Read {
        SharedBytes bytes;
        ContentHash hash{};
      };
      auto reads = common::parallel_for<Read, VolumeClientError>(
          count, concurrency, read_cancel,
          [&](std::size_t i, const common::CancellationToken& item_cancel) -> Result<Read> {
            const OpenedFile& opened = *list[next + i];
            auto bytes = opened.source.read_chunk(0, opened.source.size(), item_cancel);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            ContentHash hash = blake3(bytes->view());
            return Read{std::move(*bytes), hash};
          });
      if (!reads) return std::unexpected(std::move(reads.error()));
      for (std::size_t i = 0; i < count; ++i) {
        const Read& read = (*reads)[i];
        if (!builder.empty() && !builder.fits(read.bytes.size(), limit)) {
          fresh.push_back({std::move(builder).seal(), std::move(members)});
          builder = DataPackBuilder();
          members.clear();
        }
        (void)builder.append(read.hash, read.bytes.view());
        members.push_back({list[next + i], read.hash});
      }
      next += count;
    }
    return {};
  };

  Uploaded results;
  std::vector<Sealed> sealed;  // sealed in the previous step, not uploaded yet
  while (next < list.size()) {
    std::vector<Sealed> fresh;
    auto step = common::parallel_for<Uploaded, VolumeClientError>(
        2, 2, cancel, [&](std::size_t task, const common::CancellationToken& task_cancel) -> Result<Uploaded> {
          if (task == 0) return upload_packs(sealed, sealed.size(), concurrency, task_cancel);
          if (auto read = read_until_sealed(fresh, task_cancel); !read) return std::unexpected(std::move(read.error()));
          if (next < list.size()) return Uploaded{};
          // Every file is read: seal the open pack and send the step's last packs along with the
          // previous ones instead of after them, within the slots those leave free.
          if (!builder.empty()) {
            fresh.push_back({std::move(builder).seal(), std::move(members)});
            builder = DataPackBuilder();
            members.clear();
          }
          const std::uint64_t busy = std::min<std::uint64_t>(sealed.size(), concurrency);
          const std::size_t now = std::min<std::size_t>(fresh.size(), concurrency - busy);
          auto files = upload_packs(fresh, now, std::max<std::uint64_t>(concurrency - busy, 1), task_cancel);
          if (files) fresh.erase(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(now));
          return files;
        });
    if (!step) return std::unexpected(std::move(step.error()));
    std::ranges::move((*step)[0], std::back_inserter(results));
    std::ranges::move((*step)[1], std::back_inserter(results));
    sealed = std::move(fresh);
  }
  // Packs left over: the list was empty, or the last step had no free slot for them.
  if (!builder.empty()) sealed.push_back({std::move(builder).seal(), std::move(members)});
  auto rest = upload_packs(sealed, sealed.size(), concurrency, cancel);
  if (!rest) return std::unexpected(std::move(rest.error()));
  std::ranges::move(*rest, std::back_inserter(results));
  return results;
}

// A chunk read and hashed: its object, and the whole file's hash work done alongside.
struct HashedChunk {
  PlannedObject object;
  // The chunk's leading bytes as subtrees of the whole file, in order (empty when this build
  // cannot merge subtrees); the chunk's bytes past `subtree_bytes` are fed to the file's hasher.
  std::vector<Blake3Subtree> subtrees;
  std::uint64_t subtree_bytes = 0;
};

// Chunks are read and hashed a piece at a time: a piece read into its place in the chunk's buffer
// is still in the core's cache for both hashes (the chunk's own, and the piece as a subtree of the
// whole file, which makes the file's hash parallel too).
constexpr std::uint64_t kChunkPieceBytes = 512 * 1024;

// How a file's chunks are cut into pieces, and whether each whole piece is a subtree of the file.
struct ChunkPieces {
  std::uint64_t bytes = kChunkPieceBytes;
  // Every whole piece is a subtree of the file: true only when the subtree merge is available and
  // the chunk length is a multiple of a power-of-two piece, so that every piece of every chunk
  // starts at a multiple of its length. The file's hasher then takes nothing but subtrees up to
  // the last chunk's short final piece (it cannot take a subtree after plain bytes).
  bool subtrees = false;
};

ChunkPieces chunk_pieces(std::uint64_t chunk_length) {
  ChunkPieces pieces;
  pieces.bytes = std::min(kChunkPieceBytes, chunk_length);
  pieces.subtrees = blake3_subtrees_supported() && chunk_length % pieces.bytes == 0 &&
                    is_blake3_subtree(0, pieces.bytes);
  return pieces;
}

// One chunk read and hashed: a local file's into a buffer of the pool, read piece by piece; other
// sources as `read_chunk` gives them (in-memory content is a slice, not a copy).
Result<HashedChunk> read_and_hash_chunk(const UploadSource& source, ByteRange range, ChunkPieces pieces,
                                        const std::shared_ptr<common::BufferPool>& buffers,
                                        const common::CancellationToken& cancel) {
  SharedBytes bytes;
  const bool local = source.local_file() != nullptr && range.length <= buffers->buffer_bytes();
  std::shared_ptr<char[]> buffer;
  if (local) {
    buffer = common::BufferPool::take(buffers);
  } else {
    auto read = source.read_chunk(range.offset, range.length, cancel);
    if (!read) return std::unexpected(std::move(read.error()));
    bytes = std::move(*read);
  }
  HashedChunk hashed;
  Blake3Hasher own;
  for (std::uint64_t at = 0; at < range.length; at += pieces.bytes) {
    const std::uint64_t length = std::min(pieces.bytes, range.length - at);
    std::string_view piece;
    if (local) {
      const std::span<char> place(buffer.get() + at, static_cast<std::size_t>(length));
      if (auto read = source.read_local_into(range.offset + at, place, cancel); !read) {
        return std::unexpected(std::move(read.error()));
      }
      piece = std::string_view(place.data(), place.size());
    } else {
      piece = bytes.view().substr(static_cast<std::size_t>(at), static_cast<std::size_t>(length));
    }
    own.update(piece);
    // Only the file's final piece can be short; it is fed as bytes.
    if (pieces.subtrees && length == pieces.bytes) {
      hashed.subtrees.push_back(blake3_subtree(piece, range.offset + at));
      hashed.subtree_bytes = at + length;
    }
  }
  if (local) bytes = SharedBytes(buffer, std::string_view(buffer.get(), static_cast<std::size_t>(range.length)));
  hashed.object = planned_chunk(std::move(bytes), hash_hex(own.finalize()));
  return hashed;
}

// A stored chunk as the chunk list and the whole-file hash take it, once the windows before its
// own are recorded. It keeps the chunk's bytes only where the file's hasher still needs them (past
// the chunk's subtrees: the file's short final piece, or every byte in a build without subtrees).
struct StoredChunk {
  UploadedRef ref;
  std::vector<Blake3Subtree> subtrees;
  SharedBytes rest;
};

// How many windows, counting from the first unrecorded one, may have started. A window that
// finishes before the ones ahead of it leaves its small record and frees its place for the next
// window, so the transfers never stall behind one slow window; this bounds how many records wait.
// Without subtrees, records hold whole chunks, so no window starts before its buffers can be free.
constexpr std::uint64_t kWindowsAheadWithSubtrees = 8;

// A chunked file: windows of chunks, at most two in flight, the next one starting as soon as one
// finishes, and each window's chunks read and hashed side by side into buffers reused from window
// to window. The whole-file hash and the chunk list take the windows in order: a window that
// finishes early leaves its record for the window ahead of it to take in.
Result<UploadedFile> upload_chunked(const OpenedFile& opened, const UploadConfig& config,
                                    std::uint64_t chunk_concurrency, const ObjectSink& sink,
                                    const common::CancellationToken& cancel, common::TransferProgress* progress) {
  const std::uint64_t size = opened.source.size();
  const std::uint64_t chunks = chunk_count(size, config.chunk_size);
  const ChunkWindows windows = chunk_windows(chunk_concurrency);
  const std::uint64_t window_count = (chunks + windows.chunks_per_window - 1) / windows.chunks_per_window;
  // Enough idle buffers for both windows in flight; chunks never exceed the largest object.
  const auto buffers = common::BufferPool::create(
      static_cast<std::size_t>(std::min(chunk_length(config.chunk_size), size)),
      static_cast<std::size_t>(windows.chunks_per_window * windows.windows_in_flight));
  const ChunkPieces pieces = chunk_pieces(chunk_length(config.chunk_size));
  const std::uint64_t windows_ahead = pieces.subtrees ? kWindowsAheadWithSubtrees : windows.windows_in_flight;
  // Reading and hashing a cached chunk is CPU work: more of it at once than there are cores only
  // takes time from the transfers (and, on a machine shared with the service, from the service).
  const std::uint64_t read_concurrency =
      std::min<std::uint64_t>(chunk_concurrency, std::max(1u, std::thread::hardware_concurrency()));
  Blake3Hasher whole;
  UploadedFile uploaded;
  v2::ChunkedContentRef* chunked = uploaded.content.mutable_chunked();
  struct Turns {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t next = 0;                                    // the window recorded next
    std::map<std::uint64_t, std::vector<StoredChunk>> waiting;  // finished windows past `next`
    bool first_read = false;                                   // window 0 is read and hashed
  } turns;
  // Takes window `w` into the hash and the chunk list. REQUIRES: `turns.mutex` held, w == turns.next.
  auto record = [&](std::uint64_t w, const std::vector<StoredChunk>& stored) {
    for (std::size_t c = 0; c < stored.size(); ++c) {
      const StoredChunk& chunk = stored[c];
      for (const Blake3Subtree& subtree : chunk.subtrees) whole.append_subtree(subtree);
      whole.update(chunk.rest.view());
      v2::ChunkRef* ref = chunked->add_chunks();
      ref->set_object_key(chunk.ref.object_key);
      ref->set_hash(chunk.ref.hash);
      ref->set_size(chunk.ref.size);
      ref->set_offset(chunk_range(w * windows.chunks_per_window + c, size, config.chunk_size).offset);
      uploaded.object_refs.push_back(chunk.ref);
    }
  };

  auto done = common::parallel_for<bool, VolumeClientError>(
      window_count, windows.windows_in_flight, cancel,
      [&](std::size_t w, const common::CancellationToken& window_cancel) -> Result<bool> {
        {
          // No window reads before the first one has been read: the transfers begin only once it
          // is, and a second window read beside it would halve its pace. The first unrecorded
          // window is running or waits in the list, so the wait ends; a failure elsewhere cancels
          // `window_cancel` and ends it too.
          auto wake = window_cancel.on_cancel([&] {
            std::lock_guard lock(turns.mutex);
            turns.changed.notify_all();
          });
          std::unique_lock lock(turns.mutex);
          turns.changed.wait(lock, [&] {
            return (w < turns.next + windows_ahead && (w == 0 || turns.first_read)) || window_cancel.is_cancelled();
          });
          if (window_cancel.is_cancelled()) return std::unexpected(volume_client::cancelled_error());
        }
        const std::uint64_t begin = w * windows.chunks_per_window;
        const std::uint64_t end = std::min(chunks, begin + windows.chunks_per_window);
        auto hashed = common::parallel_for<HashedChunk, VolumeClientError>(
            end - begin, read_concurrency, window_cancel,
            [&](std::size_t i, const common::CancellationToken& read_cancel) -> Result<HashedChunk> {
              return read_and_hash_chunk(opened.source, chunk_range(begin + i, size, config.chunk_size), pieces,
                                         buffers, read_cancel);
            });
        if (w == 0) {
          {
            std::lock_guard lock(turns.mutex);
            turns.first_read = true;
          }
          turns.changed.notify_all();
        }
        if (!hashed) return std::unexpected(std::move(hashed.error()));
        std::vector<PlannedObject> objects;
        objects.reserve(hashed->size());
        for (const HashedChunk& chunk : *hashed) objects.push_back(chunk.object);
        auto refs = sink.put_objects(std::move(objects), chunk_concurrency, window_cancel);
        if (!refs) return std::unexpected(std::move(refs.error()));
        std::vector<StoredChunk> stored;
        stored.reserve(hashed->size());
        std::uint64_t stored_bytes = 0;
        for (std::size_t c = 0; c < hashed->size(); ++c) {
          HashedChunk& chunk = (*hashed)[c];
          const SharedBytes& bytes = chunk.object.bytes;
          stored_bytes += bytes.size();
          // A chunk wholly in subtrees lets its buffer go back to the pool now.
          SharedBytes rest = chunk.subtree_bytes < bytes.size()
                                 ? bytes.slice(chunk.subtree_bytes, bytes.size() - chunk.subtree_bytes)
                                 : SharedBytes();
          stored.push_back({std::move((*refs)[c]), std::move(chunk.subtrees), std::move(rest)});
        }
        hashed->clear();
        // A large file's bytes count window by window, as they are stored.
        if (progress != nullptr) progress->add_bytes_done(stored_bytes);
        {
          std::lock_guard lock(turns.mutex);
          turns.waiting.emplace(w, std::move(stored));
          // Whichever window completes the run in order records it: its own and those left waiting.
          for (auto next = turns.waiting.find(turns.next); next != turns.waiting.end();
               next = turns.waiting.find(turns.next)) {
            record(next->first, next->second);
            turns.waiting.erase(next);
            ++turns.next;
          }
        }
        turns.changed.notify_all();
        return true;
      });
  if (!done) return std::unexpected(std::move(done.error()));
  chunked->set_hash(hash_hex(whole.finalize()));
  chunked->set_size(size);
  return uploaded;
}

// The file pipeline's work for one file.
Result<UploadedFile> upload_one_file(const OpenedFile& opened, const UploadConfig& config,
                                     std::uint64_t chunk_concurrency, const ObjectSink& sink,
                                     const common::CancellationToken& cancel, common::TransferProgress* progress) {
  const UploadFile& file = *opened.file;
  const std::uint64_t size = opened.source.size();
  log_debug([&] { return "upload file start path=" + file.path + " size=" + std::to_string(size); });
  const auto started = std::chrono::steady_clock::now();
  Result<UploadedFile> uploaded = UploadedFile{};
  switch (file_route(size, config.max_pack_bytes)) {
    case FileRoute::empty:
      uploaded->content.mutable_empty();
      break;
    case FileRoute::own_pack: {
      auto bytes = opened.source.read_chunk(0, size, cancel);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      const ContentHash hash = blake3(bytes->view());
      DataPackBuilder builder;
      (void)builder.append(hash, bytes->view());
      SealedDataPack pack = std::move(builder).seal();
      // The pack counts its member as done.
      auto files = upload_pack(pack, {PackMember{&opened, hash}}, sink, chunk_concurrency, cancel, progress);
      if (!files) return std::unexpected(std::move(files.error()));
      uploaded = std::move(files->front());
      break;
    }
    case FileRoute::chunked:
      uploaded = upload_chunked(opened, config, chunk_concurrency, sink, cancel, progress);
      if (!uploaded) return uploaded;
      break;
  }
  // A pack counts its members; a chunked file's bytes were counted as its windows were stored and
  // an empty file has none.
  if (progress != nullptr && file_route(size, config.max_pack_bytes) != FileRoute::own_pack) progress->add_files_done(1);
  uploaded->metadata = metadata_of(file);
  uploaded->path = file.path;
  log_debug([&] {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return "upload file complete path=" + file.path + " size=" + std::to_string(size) +
           " elapsed_ms=" + std::to_string(elapsed);
  });
  return uploaded;
}

}  // namespace

Result<std::vector<UploadedFile>> upload_batch_files(std::span<const UploadFile> files, const UploadConfig& config,
                                                     const ObjectSink& sink, const common::CancellationToken& cancel,
                                                     common::TransferProgress* progress) {
  if (auto ok = check_upload_object_limits(config); !ok) return std::unexpected(std::move(ok.error()));
  const std::uint64_t file_concurrency = at_least_one(config.file_concurrency);
  auto sources = common::parallel_for<UploadSource, VolumeClientError>(
      files.size(), file_concurrency, cancel,
      [&](std::size_t i, const common::CancellationToken& item_cancel) { return files[i].content.local_path(item_cancel); });
  if (!sources) return std::unexpected(std::move(sources.error()));
  std::vector<OpenedFile> opened;
  opened.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) opened.push_back({&files[i], std::move((*sources)[i])});
  if (progress != nullptr) {
    std::uint64_t bytes = 0;
    for (const OpenedFile& file : opened) bytes += file.source.size();
    progress->add_files_total(opened.size());
    progress->add_bytes_total(bytes);
  }

  std::vector<const OpenedFile*> pack_list;
  std::vector<const OpenedFile*> file_list;
  for (const OpenedFile& file : opened) {
    (routes_to_shared_pack(file.source.size(), config.max_pack_bytes) ? pack_list : file_list).push_back(&file);
  }
  const TransferSlots slots = share_transfer_slots(config, file_list.size());
  log_debug([&] {
    return "upload batch routing large_files=" + std::to_string(file_list.size()) +
           " large_file_concurrency=" + std::to_string(slots.large_file_concurrency) +
           " chunks_per_file=" + std::to_string(slots.chunks_per_file) +
           " chunk_budget=" + std::to_string(slots.chunk_budget);
  });

  auto pipelines = common::parallel_for<std::vector<UploadedFile>, VolumeClientError>(
      2, 2, cancel, [&](std::size_t pipeline, const common::CancellationToken& pipeline_cancel) -> Result<std::vector<UploadedFile>> {
        if (pipeline == 1) return pack_and_upload(pack_list, config, sink, pipeline_cancel, progress);
        return common::parallel_for<UploadedFile, VolumeClientError>(
            file_list.size(), slots.large_file_concurrency, pipeline_cancel,
            [&](std::size_t i, const common::CancellationToken& file_cancel) {
              return upload_one_file(*file_list[i], config, slots.chunks_per_file, sink, file_cancel, progress);
            });
      });
  if (!pipelines) return std::unexpected(std::move(pipelines.error()));
  std::vector<UploadedFile> results = std::move((*pipelines)[0]);
  std::ranges::move((*pipelines)[1], std::back_inserter(results));
  return results;
}

}  // namespace vireo::volume_upload

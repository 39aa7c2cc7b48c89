// FaultInjectingFileSystem: a FileSystem for tests that forwards to another one (normally the
// POSIX one over a temporary directory) and injects failures chosen per operation and path.
//
//   auto fs = std::make_shared<FaultInjectingFileSystem>(posix_file_system());
//   fs->short_transfers(FileOperation::write, path, 3);            // every write step takes <= 3 bytes
//   fs->interrupt(FileOperation::read, path, FaultSchedule::first(2));      // two read steps: EINTR
//   fs->fail(FileOperation::write, path, ENOSPC, FaultSchedule::after(1));  // from the 2nd step: disk full
//   fs->vanish_after_listing(dir + "/b.txt");                      // listed, then gone before its stat
//
// Faults apply at the level where they happen for real: `interrupt` and `short_transfers` act on
// the one-step primitives of `File` (so the retry loops of `File::read_at` and `write_at` are what
// is tested), `fail` makes a step or a whole operation fail with an errno value and the operating
// system's text, and `vanish_after_listing` really removes the file once a listing has shown it.
// Rules are consulted in the order they were added; the first active matching rule fires.
//
// Thread safety: rules may be added and the counters read while operations run on other threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_system.h"

namespace vireo::common {

// The operations a fault can target. `read` and `write` are single steps on an open file; `status`
// and `set_modification_time` also cover the same operations on an open file (by its path).
enum class FileOperation : std::uint8_t {
  open_for_read,
  create_for_write,
  read,
  write,
  status,
  link_status,
  list_directory,
  create_directories,
  set_permissions,
  set_modification_time,
  rename,
  remove,
};

// When a rule fires: it lets the first `skip` matching calls pass, then fires on the next `times`
// matching calls (every one when absent).
struct FaultSchedule {
  std::size_t skip = 0;
  std::optional<std::size_t> times{};

  // Every matching call.
  [[nodiscard]] static FaultSchedule always() { return {}; }
  // The first `count` matching calls.
  [[nodiscard]] static FaultSchedule first(std::size_t count) { return {0, count}; }
  // After `skip` matching calls have passed: the next `count` (every one when absent).
  [[nodiscard]] static FaultSchedule after(std::size_t skip, std::optional<std::size_t> count = std::nullopt) {
    return {skip, count};
  }
};

class FaultInjectingFileSystem final : public FileSystem {
 public:
  // REQUIRES: `base` is not null.
  explicit FaultInjectingFileSystem(std::shared_ptr<const FileSystem> base);
  ~FaultInjectingFileSystem() override;

  using FileSystem::create_directories;
  using FileSystem::create_for_write;

  // Matching calls fail with `error` (an errno value) without reaching the base file system.
  // `path` is compared with the path the operation was given (for file steps, the path the file
  // was opened with); an empty `path` matches every path.
  void fail(FileOperation operation, std::string path, int error, FaultSchedule schedule = {});

  // Matching `read` or `write` steps fail with EINTR without reaching the base file system.
  void interrupt(FileOperation operation, std::string path, FaultSchedule schedule = {});

  // Matching `read` or `write` steps move at most `max_bytes` (at least 1) bytes.
  void short_transfers(FileOperation operation, std::string path, std::size_t max_bytes,
                       FaultSchedule schedule = {});

  // The first listing of the parent directory that shows `path` ("<directory>/<name>", the
  // directory as given to `list_directory`) removes it through the base file system before
  // returning, so the caller's next look at it meets the real "No such file or directory".
  void vanish_after_listing(std::string path);

  // Drops every rule that has not fired yet.
  void clear();

  // How many faults have fired so far (vanishings included).
  [[nodiscard]] std::size_t injected() const;

  std::expected<std::unique_ptr<File>, FileError> open_for_read(const std::string& path) const override;
  std::expected<std::unique_ptr<File>, FileError> create_for_write(const std::string& path,
                                                                   std::uint32_t mode) const override;
  std::expected<FileStatus, FileError> status(const std::string& path) const override;
  std::expected<FileStatus, FileError> link_status(const std::string& path) const override;
  std::expected<std::vector<DirectoryEntry>, FileError> list_directory(const std::string& path) const override;
  std::expected<void, FileError> create_directories(const std::string& path, std::uint32_t mode) const override;
  std::expected<void, FileError> set_permissions(const std::string& path, std::uint32_t mode) const override;
  std::expected<void, FileError> set_modification_time(const std::string& path, FileTime time) const override;
  std::expected<void, FileError> rename(const std::string& from, const std::string& to) const override;
  std::expected<void, FileError> remove(const std::string& path) const override;

  // The rules and counters, shared with the files this opened (fault_injecting_file_system.cpp).
  struct State;

 private:
  std::shared_ptr<const FileSystem> base_;
  std::shared_ptr<State> state_;
};

}  // namespace vireo::common

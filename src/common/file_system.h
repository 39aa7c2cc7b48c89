// FileSystem: the local disk behind an interface, so that uploads and downloads can be tested with
// injected failures (see fault_injecting_file_system.h) while production runs on POSIX
// (posix_file_system.h).
//
//   std::shared_ptr<const FileSystem> fs = posix_file_system();
//   auto file = fs->create_for_write("out/a.bin");            // created or truncated, mode 0666 & ~umask
//   if (!file) return file.error().to_string();               // "create out/a.bin: No such file or directory"
//   if (auto written = (*file)->write_at(4096, bytes); !written) { ... }
//   auto status = fs->status("out/a.bin");                    // size, mode, mtime with nanoseconds
//
// Paths are byte strings passed to the operating system unchanged (no normalisation, no encoding).
// Errors are values: a `FileError` carries the errno value, the operating system's text for it,
// the operation and the path.
//
// Thread safety: every member of `FileSystem` and `File` may be called from any number of threads
// at once. A `File` has no file position: reads and writes name their offset, so concurrent writes
// to disjoint ranges of one handle need no lock.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vireo::common {

// A failed file-system operation.
struct FileError {
  // The errno value; 0 for failures that have no errno (a write that made no progress).
  int code = 0;
  // The operating system's description of `code` ("No such file or directory"), or the text of a
  // failure without errno ("failed to write whole buffer").
  std::string message;
  // The operation ("open", "create", "read", "write", "stat", "lstat", "list", "mkdir", "chmod",
  // "set mtime", "rename", "remove") and the path it was applied to.
  std::string operation;
  std::string path;

  // The error for `code` with the operating system's text.
  [[nodiscard]] static FileError from_errno(int code, std::string_view operation, std::string_view path);

  // "<operation> <path>: <message>".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const FileError&, const FileError&) = default;
};

// The operating system's description of an errno value (thread-safe strerror).
[[nodiscard]] std::string errno_text(int code);

enum class FileType : std::uint8_t { regular, directory, symlink, other };

// A point in time as the file system keeps it: seconds since the Unix epoch (negative before it)
// and nanoseconds within that second (0..999'999'999).
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// What stat reports about a file.
struct FileStatus {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  // st_mode: the file-type bits and the permission bits.
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  FileTime modified;

  // The permission bits with set-user-id, set-group-id and sticky: `mode & 07777`.
  [[nodiscard]] std::uint32_t permissions() const noexcept { return mode & 07777u; }
};

// One entry of a directory listing: the bare name and the entry's own type (a symbolic link is
// reported as `symlink`, not as what it points to).
struct DirectoryEntry {
  std::string name;
  FileType type = FileType::other;

  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// An open file. Closing happens when the object is destroyed.
//
// The whole-buffer operations (`read_at`, `write_at`) are built on the one-step primitives
// (`read_some_at`, `write_some_at`) and repeat them over short transfers and EINTR; a wrapper that
// overrides the primitives therefore exercises the real loops.
class File {
 public:
  virtual ~File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The path the file was opened with (for error texts).
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  // Reads from `offset` until `buffer` is full or the file ends; returns the bytes read (fewer
  // than `buffer.size()` only at the end of the file).
  [[nodiscard]] std::expected<std::size_t, FileError> read_at(std::uint64_t offset, std::span<char> buffer) const;

  // Writes all of `bytes` at `offset`, extending the file when needed. A step that accepts no byte
  // fails with "failed to write whole buffer" (code 0). On failure a prefix may have been written.
  [[nodiscard]] std::expected<void, FileError> write_at(std::uint64_t offset, std::string_view bytes) const;

  // One read step: at most `buffer.size()` bytes, 0 at the end of the file; may be short. Fails
  // with the errno value (EINTR included: the caller decides to repeat).
  [[nodiscard]] virtual std::expected<std::size_t, int> read_some_at(std::uint64_t offset,
                                                                     std::span<char> buffer) const = 0;
  // One write step: may accept fewer bytes than given. Fails with the errno value.
  [[nodiscard]] virtual std::expected<std::size_t, int> write_some_at(std::uint64_t offset,
                                                                      std::string_view bytes) const = 0;

  // fstat of the held descriptor.
  [[nodiscard]] virtual std::expected<FileStatus, FileError> status() const = 0;
  // Sets only the modification time of the held descriptor (the access time is left alone).
  [[nodiscard]] virtual std::expected<void, FileError> set_modification_time(FileTime time) const = 0;

 protected:
  explicit File(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens an existing file read-only.
  [[nodiscard]] virtual std::expected<std::unique_ptr<File>, FileError> open_for_read(
      const std::string& path) const = 0;

  // Opens a file for reading and writing, creating it with `mode` (less the process umask) when it
  // is missing and truncating it when it exists.
  [[nodiscard]] virtual std::expected<std::unique_ptr<File>, FileError> create_for_write(
      const std::string& path, std::uint32_t mode) const = 0;
  // The same with mode 0666.
  [[nodiscard]] std::expected<std::unique_ptr<File>, FileError> create_for_write(const std::string& path) const {
    return create_for_write(path, 0666);
  }

  // stat, following symbolic links.
  [[nodiscard]] virtual std::expected<FileStatus, FileError> status(const std::string& path) const = 0;
  // lstat: a symbolic link is described itself.
  [[nodiscard]] virtual std::expected<FileStatus, FileError> link_status(const std::string& path) const = 0;

  // The entries of a directory in the order the operating system lists them, without "." and
  // "..". Each entry's type is its own (links not followed): taken from the listing, or from an
  // lstat of the entry when the listing does not tell; that lstat's failure fails the listing.
  [[nodiscard]] virtual std::expected<std::vector<DirectoryEntry>, FileError> list_directory(
      const std::string& path) const = 0;

  // Creates the directory and every missing ancestor with `mode` (less the umask). A directory
  // (or a link to one) already there is fine; any other file in the way fails.
  [[nodiscard]] virtual std::expected<void, FileError> create_directories(const std::string& path,
                                                                          std::uint32_t mode) const = 0;
  // The same with mode 0777.
  [[nodiscard]] std::expected<void, FileError> create_directories(const std::string& path) const {
    return create_directories(path, 0777);
  }

  // chmod (follows symbolic links).
  [[nodiscard]] virtual std::expected<void, FileError> set_permissions(const std::string& path,
                                                                       std::uint32_t mode) const = 0;

  // Sets only the modification time (follows symbolic links; the access time is left alone).
  [[nodiscard]] virtual std::expected<void, FileError> set_modification_time(const std::string& path,
                                                                             FileTime time) const = 0;

  // rename(2): replaces `to` atomically when it exists.
  [[nodiscard]] virtual std::expected<void, FileError> rename(const std::string& from,
                                                              const std::string& to) const = 0;

  // Removes a file, a symbolic link (not its target) or an empty directory.
  [[nodiscard]] virtual std::expected<void, FileError> remove(const std::string& path) const = 0;
};

// The process's POSIX file system (posix_file_system.cpp); shared, stateless.
[[nodiscard]] std::shared_ptr<const FileSystem> posix_file_system();

}  // namespace vireo::common

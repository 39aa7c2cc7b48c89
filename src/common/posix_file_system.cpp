// The POSIX implementation of FileSystem and File.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "common/file_system.h"

namespace vireo::common {
namespace {

// Larger steps are split: pread/pwrite take a size_t but report an ssize_t.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;

// An owned file descriptor.
class UniqueFd {
 public:
  // Takes ownership of `fd`; a negative value means there is nothing to close.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  // Copying is deleted so that only one object ever closes a given descriptor.
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    // close(2) is not retried on EINTR: on Linux the descriptor is released either way.
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

struct DirCloser {
  // Lets unique_ptr call closedir, so a listing's handle is closed on every return path.
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Only regular files, directories and symlinks are told apart; FIFOs, sockets and devices all
// become FileType::other.
FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symlink;
  return FileType::other;
}

FileStatus status_of(const struct stat& info) {
  FileStatus status;
  status.type = type_of(info.st_mode);
  // A negative st_size is reported as 0 rather than wrapping to a huge unsigned size.
  status.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  status.mode = static_cast<std::uint32_t>(info.st_mode);
  status.uid = static_cast<std::uint32_t>(info.st_uid);
  status.gid = static_cast<std::uint32_t>(info.st_gid);
  status.modified.seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  status.modified.nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
  return status;
}

// The times argument of utimensat/futimens that changes only the modification time.
std::array<timespec, 2> modification_only(FileTime time) {
  std::array<timespec, 2> times{};
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time untouched; only the second slot, the modification time,
  // changes.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(time.seconds);
  times[1].tv_nsec = static_cast<long>(time.nanoseconds);
  return times;
}

// Opens `path`, repeating on EINTR (possible on FIFOs and network file systems).
int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
  while (true) {
    // O_CLOEXEC is always added so the descriptor is not inherited across exec.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    // Any error other than EINTR returns -1 with errno still set for the caller's FileError.
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The parent of `path` ("" for a bare name or the root).
std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already trimmed, so "/a/b/" finds the slash before "b" and yields "/a",
  // while "/a" yields "" and stops recursion in create_directories.
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent);
}

class PosixFile final : public File {
 public:
  // The descriptor is now owned by UniqueFd and closed when this file object is destroyed.
  PosixFile(std::string path, int fd) : File(std::move(path)), fd_(fd) {}

  std::expected<std::size_t, int> read_some_at(std::uint64_t offset, std::span<char> buffer) const override {
    // Offsets beyond off_t's range are refused before the cast could turn them negative.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::unexpected(EINVAL);
    // At most kMaxStep bytes per call, so the count may be short; 0 means the end of the file.
    ssize_t n = ::pread(fd_.get(), buffer.data(), std::min(buffer.size(), kMaxStep), static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  }

  std::expected<std::size_t, int> write_some_at(std::uint64_t offset, std::string_view bytes) const override {
    // Writes report EFBIG for an offset out of range, where reads report EINVAL.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::unexpected(EFBIG);
    ssize_t n = ::pwrite(fd_.get(), bytes.data(), std::min(bytes.size(), kMaxStep), static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  }

  std::expected<FileStatus, FileError> status() const override {
    struct stat info;
    if (::fstat(fd_.get(), &info) != 0) return std::unexpected(FileError::from_errno(errno, "stat", path()));
    return status_of(info);
  }

  std::expected<void, FileError> set_modification_time(FileTime time) const override {
    auto times = modification_only(time);
    if (::futimens(fd_.get(), times.data()) != 0) {
      return std::unexpected(FileError::from_errno(errno, "set mtime", path()));
    }
    return {};
  }

 private:
  UniqueFd fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  std::expected<std::unique_ptr<File>, FileError> open_for_read(const std::string& path) const override {
    int fd = open_retrying(path, O_RDONLY);
    if (fd < 0) return std::unexpected(FileError::from_errno(errno, "open", path));
    return std::make_unique<PosixFile>(path, fd);
  }

  std::expected<std::unique_ptr<File>, FileError> create_for_write(const std::string& path,
                                                                   std::uint32_t mode) const override {
    // O_TRUNC empties an existing file; `mode` applies only when the file is created, and the
    // process umask still masks it.
    int fd = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(FileError::from_errno(errno, "create", path));
    return std::make_unique<PosixFile>(path, fd);
  }

  std::expected<FileStatus, FileError> status(const std::string& path) const override {
    struct stat info;
    // stat follows symlinks, so this reports the target; link_status uses lstat to report the link
    // itself.
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(FileError::from_errno(errno, "stat", path));
    return status_of(info);
  }

  std::expected<FileStatus, FileError> link_status(const std::string& path) const override {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(FileError::from_errno(errno, "lstat", path));
    return status_of(info);
  }

  std::expected<std::vector<DirectoryEntry>, FileError> list_directory(const std::string& path) const override {
    DirPtr dir(::opendir(path.c_str()));
    if (!dir) return std::unexpected(FileError::from_errno(errno, "list", path));
    std::vector<DirectoryEntry> entries;
    while (true) {
      // A null readdir result means either the end or an error, told apart only by errno, so it is
      // cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(FileError::from_errno(errno, "list", path));
        break;
      }
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      DirectoryEntry listed{std::string(name), FileType::other};
      switch (entry->d_type) {
        case DT_REG: listed.type = FileType::regular; break;
        case DT_DIR: listed.type = FileType::directory; break;
        case DT_LNK: listed.type = FileType::symlink; break;
        case DT_UNKNOWN: {
          // Some file systems do not report types in listings: ask for the entry's own type.
          struct stat info;
          // Looked up relative to the open directory without following symlinks, so a link reports
          // as a symlink.
          if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // The full path is built only for the error message, without doubling a trailing
            // slash.
            std::string full = path.ends_with('/') ? path + listed.name : path + "/" + listed.name;
            return std::unexpected(FileError::from_errno(errno, "lstat", full));
          }
          listed.type = type_of(info.st_mode);
          break;
        }
        // Other reported types, such as FIFOs and sockets, stay FileType::other.
        default: break;
      }
      entries.push_back(std::move(listed));
    }
    return entries;
  }

  std::expected<void, FileError> create_directories(const std::string& path, std::uint32_t mode) const override {
    // An empty path is refused as ENOENT rather than passed to mkdir.
    if (path.empty()) return std::unexpected(FileError::from_errno(ENOENT, "mkdir", path));
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
    int error = errno;
    if (error == ENOENT) {
      // A missing ancestor: create the chain, then this directory.
      std::string parent = parent_of(path);
      // A path with no usable parent, such as a bare "a" whose parent is "", reports the original
      // ENOENT instead of recursing.
      if (parent.empty() || parent == path) return std::unexpected(FileError::from_errno(error, "mkdir", path));
      // For "/x/y/z" with "/x" missing, this recursion creates "/x" and then "/x/y" before the
      // retry below creates "z".
      if (auto made = create_directories(parent, mode); !made) return made;
      if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
      error = errno;
    }
    if (error == EEXIST) {
      // Already there (perhaps made concurrently): fine if it is a directory or leads to one.
      struct stat info;
      // stat follows symlinks, so a symlink to a directory also counts as already present.
      if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    }
    return std::unexpected(FileError::from_errno(error, "mkdir", path));
  }

  std::expected<void, FileError> set_permissions(const std::string& path, std::uint32_t mode) const override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      return std::unexpected(FileError::from_errno(errno, "chmod", path));
    }
    return {};
  }

  std::expected<void, FileError> set_modification_time(const std::string& path, FileTime time) const override {
    auto times = modification_only(time);
    // Flags 0 make utimensat follow a symlink, and AT_FDCWD resolves a relative path against the
    // working directory.
    if (::utimensat(AT_FDCWD, path.c_str(), times.data(), 0) != 0) {
      return std::unexpected(FileError::from_errno(errno, "set mtime", path));
    }
    return {};
  }

  std::expected<void, FileError> rename(const std::string& from, const std::string& to) const override {
    // The error names only the source path.
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(FileError::from_errno(errno, "rename", from));
    return {};
  }

  std::expected<void, FileError> remove(const std::string& path) const override {
    if (::unlink(path.c_str()) == 0) return {};
    int error = errno;
    // Linux reports a directory as EISDIR, POSIX allows EPERM.
    if (error == EISDIR || error == EPERM) {
      struct stat info;
      // lstat makes sure only a real directory is handed to rmdir, which fails if it is not empty.
      if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        if (::rmdir(path.c_str()) == 0) return {};
        error = errno;
      }
    }
    // For anything that is not a directory, the error from unlink is the one reported.
    return std::unexpected(FileError::from_errno(error, "remove", path));
  }
};

}  // namespace

std::shared_ptr<const FileSystem> posix_file_system() {
  // A single immutable instance, built on first call with thread-safe static initialisation, is
  // shared by every caller.
  static const auto instance = std::make_shared<const PosixFileSystem>();
  return instance;
}

}  // namespace vireo::common

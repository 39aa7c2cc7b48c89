/*
 * Builds FileError values from errno and gives File its whole-buffer read and write loops over the
 * one-step virtual primitives, repeating steps after EINTR and short transfers.
 */
#include "common/file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vireo::common {

std::string errno_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // Falls back to "Unknown error <code>" when no text is returned.
  return text != nullptr ? std::string(text) : "Unknown error " + std::to_string(code);
}

FileError FileError::from_errno(int code, std::string_view operation, std::string_view path) {
  return FileError{code, errno_text(code), std::string(operation), std::string(path)};
}

std::string FileError::to_string() const {
  std::string text;
  text.reserve(operation.size() + path.size() + message.size() + 3);
  // Example: "stat a/b: No such file or directory".
  text.append(operation).append(" ").append(path).append(": ").append(message);
  return text;
}

std::expected<std::size_t, FileError> File::read_at(std::uint64_t offset, std::span<char> buffer) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto step = read_some_at(offset + done, buffer.subspan(done));
    if (!step) {
      // EINTR repeats the same step without advancing; any other errno is wrapped as a "read"
      // error.
      if (step.error() == EINTR) continue;
      return std::unexpected(FileError::from_errno(step.error(), "read", path_));
    }
    if (*step == 0) break;  // end of file
    // The min keeps `done` within the buffer even if a step reports more than it was given.
    done += std::min(*step, buffer.size() - done);
  }
  return done;
}

std::expected<void, FileError> File::write_at(std::uint64_t offset, std::string_view bytes) const {
  while (!bytes.empty()) {
    // offset advances by each accepted prefix. Example: 10 bytes written in steps of 3 go to
    // offset, offset+3, offset+6 and offset+9.
    auto step = write_some_at(offset, bytes);
    if (!step) {
      if (step.error() == EINTR) continue;
      return std::unexpected(FileError::from_errno(step.error(), "write", path_));
    }
    // A write that makes no progress would make this loop spin for ever.
    if (*step == 0) return std::unexpected(FileError{0, "failed to write whole buffer", "write", path_});
    std::size_t written = std::min(*step, bytes.size());
    bytes.remove_prefix(written);
    offset += written;
  }
  return {};
}

}  // namespace vireo::common

/*
 * Wraps another file system and, before forwarding each call, consults a mutex-guarded list of
 * rules that can make the call fail with an errno value instead of reaching the base. Files it
 * opens are wrapped in FaultyFile, which shares the same State, so rules added later also reach
 * files already open, and single read or write steps can be interrupted with EINTR or shortened.
 * Rules are consulted in insertion order, and the first matching rule with budget left fires. Each
 * firing, and each vanished file, adds one to the injected counter. Vanishing paths are removed
 * through the base once a listing has shown them.
 */
#include "common/fault_injecting_file_system.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace vireo::common {
namespace {

// The operation texts of FileError, as the POSIX file system writes them.
std::string_view operation_text(FileOperation operation) {
  switch (operation) {
    case FileOperation::open_for_read: return "open";
    case FileOperation::create_for_write: return "create";
    case FileOperation::read: return "read";
    case FileOperation::write: return "write";
    case FileOperation::status: return "stat";
    case FileOperation::link_status: return "lstat";
    case FileOperation::list_directory: return "list";
    case FileOperation::create_directories: return "mkdir";
    case FileOperation::set_permissions: return "chmod";
    case FileOperation::set_modification_time: return "set mtime";
    case FileOperation::rename: return "rename";
    case FileOperation::remove: return "remove";
  }
  // Reached only for a value outside the twelve enumerators, such as one made by a cast.
  return "?";
}

// fail returns the rule's errno, interrupt returns EINTR, and short_transfer lets the step through
// with a smaller buffer.
enum class FaultKind : std::uint8_t { fail, interrupt, short_transfer };

// An empty path matches every path. error is read only for fail and max_bytes only for
// short_transfer. schedule is decremented in place as calls match, so it holds the rule's
// remaining budget.
struct Rule {
  FileOperation operation;
  std::string path;
  FaultKind kind;
  int error = 0;
  std::size_t max_bytes = 0;
  FaultSchedule schedule;
};

// What a fired rule asks the caller to do.
struct Fired {
  FaultKind kind;
  int error = 0;
  std::size_t max_bytes = 0;
};

// Either spelling of a directory gives the same key: "d/" or "d" with "b.txt" both give "d/b.txt".
std::string join(const std::string& directory, const std::string& name) {
  return directory.ends_with('/') ? directory + name : directory + "/" + name;
}

}  // namespace

// Shared by the file system and every FaultyFile it opened, so the rules and counter live as long
// as any of them. Every field is read and written only under mutex.
struct FaultInjectingFileSystem::State {
  mutable std::mutex mutex;
  std::vector<Rule> rules;
  // Full paths; each is dropped from the list the first time a listing shows it.
  std::vector<std::string> vanishing;
  std::size_t injected = 0;

  // The first active rule matching the call, counted as fired. Only `fail` rules match whole
  // operations; interruptions and short transfers exist only for single read and write steps.
  std::optional<Fired> take(FileOperation operation, const std::string& path, bool step) {
    std::lock_guard lock(mutex);
    for (Rule& rule : rules) {
      if (rule.operation != operation || (!rule.path.empty() && rule.path != path)) continue;
      // A whole operation never triggers interrupt or short_transfer rules, so such a rule set on
      // status, for example, never fires.
      if (!step && rule.kind != FaultKind::fail) continue;
      // Exhausted rules stay in the list but are passed over, letting later rules match.
      if (rule.schedule.times && *rule.schedule.times == 0) continue;
      // A call that uses up a skip still goes on to later rules. Example with after(1) on write:
      // the first step takes skip from 1 to 0 and passes; the second step fires, and so does every
      // later one, since times is absent.
      if (rule.schedule.skip > 0) {
        --rule.schedule.skip;
        continue;
      }
      // times is decremented only when the rule fires, never while skips remain.
      if (rule.schedule.times) --*rule.schedule.times;
      ++injected;
      return Fired{rule.kind, rule.error, rule.max_bytes};
    }
    return std::nullopt;
  }

  // A whole operation: the errno of a firing `fail` rule, wrapped as the operation's error.
  std::optional<FileError> failure(FileOperation operation, const std::string& path) {
    auto fired = take(operation, path, false);
    if (!fired) return std::nullopt;
    // Gives the rule's errno, its operating-system text and the operation word, e.g. "stat".
    return FileError::from_errno(fired->error, operation_text(operation), path);
  }
};

namespace {

using State = FaultInjectingFileSystem::State;

class FaultyFile final : public File {
 public:
  // The base class is initialized before inner_, so inner->path() is read before inner is moved
  // away.
  FaultyFile(std::unique_ptr<File> inner, std::shared_ptr<State> state)
      : File(inner->path()), inner_(std::move(inner)), state_(std::move(state)) {}

  std::expected<std::size_t, int> read_some_at(std::uint64_t offset, std::span<char> buffer) const override {
    // A fail step returns the bare errno; File::read_at wraps it as a "read" FileError and retries
    // EINTR itself.
    if (auto fired = state_->take(FileOperation::read, path(), true)) {
      switch (fired->kind) {
        case FaultKind::fail: return std::unexpected(fired->error);
        case FaultKind::interrupt: return std::unexpected(EINTR);
        // Example: with a 4096-byte buffer and max_bytes 3, the inner file reads at most 3 bytes
        // and read_at loops for the rest.
        case FaultKind::short_transfer: buffer = buffer.first(std::min(buffer.size(), fired->max_bytes)); break;
      }
    }
    return inner_->read_some_at(offset, buffer);
  }

  std::expected<std::size_t, int> write_some_at(std::uint64_t offset, std::string_view bytes) const override {
    if (auto fired = state_->take(FileOperation::write, path(), true)) {
      switch (fired->kind) {
        case FaultKind::fail: return std::unexpected(fired->error);
        case FaultKind::interrupt: return std::unexpected(EINTR);
        // substr clamps, so a max_bytes larger than the data passes it all.
        case FaultKind::short_transfer: bytes = bytes.substr(0, fired->max_bytes); break;
      }
    }
    return inner_->write_some_at(offset, bytes);
  }

  std::expected<FileStatus, FileError> status() const override {
    // Matched against the path the file was opened with, under the same status rules as the
    // path-based call.
    if (auto error = state_->failure(FileOperation::status, path())) return std::unexpected(std::move(*error));
    return inner_->status();
  }

  std::expected<void, FileError> set_modification_time(FileTime time) const override {
    if (auto error = state_->failure(FileOperation::set_modification_time, path())) {
      return std::unexpected(std::move(*error));
    }
    return inner_->set_modification_time(time);
  }

 private:
  std::unique_ptr<File> inner_;
  std::shared_ptr<State> state_;
};

}  // namespace

// Each instance starts with its own empty rules, vanishing list and counter.
FaultInjectingFileSystem::FaultInjectingFileSystem(std::shared_ptr<const FileSystem> base)
    : base_(std::move(base)), state_(std::make_shared<State>()) {}

FaultInjectingFileSystem::~FaultInjectingFileSystem() = default;

void FaultInjectingFileSystem::fail(FileOperation operation, std::string path, int error, FaultSchedule schedule) {
  std::lock_guard lock(state_->mutex);
  state_->rules.push_back(Rule{operation, std::move(path), FaultKind::fail, error, 0, schedule});
}

void FaultInjectingFileSystem::interrupt(FileOperation operation, std::string path, FaultSchedule schedule) {
  std::lock_guard lock(state_->mutex);
  state_->rules.push_back(Rule{operation, std::move(path), FaultKind::interrupt, EINTR, 0, schedule});
}

void FaultInjectingFileSystem::short_transfers(FileOperation operation, std::string path, std::size_t max_bytes,
                                               FaultSchedule schedule) {
  std::lock_guard lock(state_->mutex);
  // Raising 0 to 1 keeps each step moving at least one byte; a step that moves nothing would read
  // as end of file in read_at and fail in write_at.
  state_->rules.push_back(
      Rule{operation, std::move(path), FaultKind::short_transfer, 0, std::max<std::size_t>(max_bytes, 1), schedule});
}

void FaultInjectingFileSystem::vanish_after_listing(std::string path) {
  std::lock_guard lock(state_->mutex);
  state_->vanishing.push_back(std::move(path));
}

// The injected counter keeps its value.
void FaultInjectingFileSystem::clear() {
  std::lock_guard lock(state_->mutex);
  state_->rules.clear();
  state_->vanishing.clear();
}

std::size_t FaultInjectingFileSystem::injected() const {
  std::lock_guard lock(state_->mutex);
  return state_->injected;
}

std::expected<std::unique_ptr<File>, FileError> FaultInjectingFileSystem::open_for_read(
    const std::string& path) const {
  // A firing rule means the base never sees the call; a successful open is wrapped so later steps
  // consult the rules.
  if (auto error = state_->failure(FileOperation::open_for_read, path)) return std::unexpected(std::move(*error));
  auto file = base_->open_for_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_unique<FaultyFile>(std::move(*file), state_);
}

std::expected<std::unique_ptr<File>, FileError> FaultInjectingFileSystem::create_for_write(
    const std::string& path, std::uint32_t mode) const {
  if (auto error = state_->failure(FileOperation::create_for_write, path)) return std::unexpected(std::move(*error));
  auto file = base_->create_for_write(path, mode);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_unique<FaultyFile>(std::move(*file), state_);
}

std::expected<FileStatus, FileError> FaultInjectingFileSystem::status(const std::string& path) const {
  if (auto error = state_->failure(FileOperation::status, path)) return std::unexpected(std::move(*error));
  return base_->status(path);
}

std::expected<FileStatus, FileError> FaultInjectingFileSystem::link_status(const std::string& path) const {
  if (auto error = state_->failure(FileOperation::link_status, path)) return std::unexpected(std::move(*error));
  return base_->link_status(path);
}

std::expected<std::vector<DirectoryEntry>, FileError> FaultInjectingFileSystem::list_directory(
    const std::string& path) const {
  if (auto error = state_->failure(FileOperation::list_directory, path)) return std::unexpected(std::move(*error));
  auto entries = base_->list_directory(path);
  // A base failure is returned unchanged and nothing vanishes.
  if (!entries) return entries;
  std::vector<std::string> doomed;
  {
    std::lock_guard lock(state_->mutex);
    for (const DirectoryEntry& entry : *entries) {
      // The key is the directory as given to this call joined with the entry name, so the path
      // given to vanish_after_listing must match that form.
      auto found = std::find(state_->vanishing.begin(), state_->vanishing.end(), join(path, entry.name));
      if (found == state_->vanishing.end()) continue;
      doomed.push_back(std::move(*found));
      // Erased, so each path vanishes at most once.
      state_->vanishing.erase(found);
      ++state_->injected;
    }
  }
  // Best effort: a file the test already removed is gone all the same.
  for (const std::string& victim : doomed) (void)base_->remove(victim);
  return entries;
}

std::expected<void, FileError> FaultInjectingFileSystem::create_directories(const std::string& path,
                                                                            std::uint32_t mode) const {
  if (auto error = state_->failure(FileOperation::create_directories, path)) return std::unexpected(std::move(*error));
  return base_->create_directories(path, mode);
}

std::expected<void, FileError> FaultInjectingFileSystem::set_permissions(const std::string& path,
                                                                         std::uint32_t mode) const {
  if (auto error = state_->failure(FileOperation::set_permissions, path)) return std::unexpected(std::move(*error));
  return base_->set_permissions(path, mode);
}

std::expected<void, FileError> FaultInjectingFileSystem::set_modification_time(const std::string& path,
                                                                               FileTime time) const {
  if (auto error = state_->failure(FileOperation::set_modification_time, path)) {
    return std::unexpected(std::move(*error));
  }
  return base_->set_modification_time(path, time);
}

std::expected<void, FileError> FaultInjectingFileSystem::rename(const std::string& from, const std::string& to) const {
  // Only `from` is matched against rule paths; `to` is not consulted.
  if (auto error = state_->failure(FileOperation::rename, from)) return std::unexpected(std::move(*error));
  return base_->rename(from, to);
}

std::expected<void, FileError> FaultInjectingFileSystem::remove(const std::string& path) const {
  if (auto error = state_->failure(FileOperation::remove, path)) return std::unexpected(std::move(*error));
  return base_->remove(path);
}

}  // namespace vireo::common

/*
 * Downloads volume files to local paths. A single file is streamed through FileWriter into a
 * hidden, uniquely named sibling, which is then closed, given the replaced file's permissions when
 * no mode is stored, renamed over the target and given the stored metadata. Any failure up to the
 * rename removes the temporary. A whole volume is listed page by page first. Each entry is then
 * validated, checked for symbolic links under the target directory, and downloaded or created in
 * parallel.
 */
#include "local_sync/local_download.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "common/parallel_for.h"
#include "local_sync/file_metadata.h"
#include "local_sync/safe_relative_path.h"
#include "volume_download/download.h"

namespace vireo::local_sync {
namespace {

using volume_client::VolumeClientError;

// Writes pieces into the held temporary file; positional, so no lock and no shared position.
class FileWriter final : public volume_download::ContentWriter {
 public:
  explicit FileWriter(const common::File& file) : file_(file) {}

  // Nothing needs preparing before the first piece arrives.
  volume_download::Result<void> begin(std::uint64_t) override { return {}; }

  volume_download::Result<void> write_at(std::uint64_t offset, std::string_view bytes) override {
    // Failures become transport errors that carry the operating system's text and errno.
    if (auto written = file_.write_at(offset, bytes); !written) return std::unexpected(os_error(written.error()));
    return {};
  }

 private:
  const common::File& file_;
};

std::pair<std::string, std::string> split_parent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {"", path};
  // A slash at index 0 keeps "/" as the parent: "/a" gives {"/", "a"}, "d/a" gives {"d", "a"} and
  // "a" gives {"", "a"}.
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

// A name no other download (of this or another process) picks in the same directory.
std::string temporary_sibling(const std::string& parent, const std::string& name) {
  static std::atomic<std::uint64_t> counter{0};
  // The process id, a per-process counter and a steady-clock tick, all in hex, keep the suffix
  // distinct across threads and processes.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  char unique[64];
  std::snprintf(unique, sizeof unique, "%x.%llx.%llx", static_cast<unsigned>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)), static_cast<unsigned long long>(now));
  // Keep the whole name under the usual 255-byte limit.
  const std::string shown = name.substr(0, 100);
  // The leading dot hides the file; "a.txt" gives ".a.txt.<pid>.<n>.<tick>.vireo-download".
  const std::string file = "." + shown + "." + unique + ".vireo-download";
  if (parent.empty()) return file;
  // The temporary stays in the target's directory, so the later rename does not cross file
  // systems.
  return parent == "/" ? "/" + file : parent + "/" + file;
}

// Fails when a component of `relative` below `root` (all of them, or all but the last) is a
// symbolic link; stops at the first component that does not exist yet.
Result<void> refuse_links_below(const common::FileSystem& fs, const std::string& root, const std::string& relative,
                                bool include_last, std::string_view volume_path) {
  std::string path = root;
  std::size_t start = 0;
  // Extends the path one component at a time. For "a/b/c" with include_last false, it checks
  // root/a and root/a/b and stops before c.
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    const bool last = end == std::string::npos;
    if (last) end = relative.size();
    if (last && !include_last) break;
    path += "/" + relative.substr(start, end - start);
    start = end + 1;
    auto status = fs.link_status(path);
    if (!status) return {};  // missing (created later as a directory) or unreadable (its own error follows)
    // A link anywhere below the root is reported as the volume path escaping the target.
    if (status->type == common::FileType::symlink) return std::unexpected(path_escapes_error(volume_path));
  }
  return {};
}

}  // namespace

Result<void> download_to_file(const volume_client::VolumeClient& client, const common::FileSystem& fs,
                              std::string_view volume, std::string_view volume_path, const std::string& local_path,
                              const std::optional<v2::VersionSelector>& version,
                              const volume_client::DownloadConfig& config, const common::CancellationToken& cancel,
                              volume_download::DownloadProgress* progress) {
  const auto [parent, name] = split_parent(local_path);
  // A bare name is written in the current directory, with nothing to create.
  if (!parent.empty()) {
    if (auto made = fs.create_directories(parent); !made) return std::unexpected(os_error(made.error()));
  }
  const std::string temporary = temporary_sibling(parent, name);
  auto file = fs.create_for_write(temporary, 0666);
  if (!file) return std::unexpected(os_error(file.error()));
  // Closes the handle before removing the temporary, then returns the error.
  auto discard = [&](VolumeClientError error) -> Result<void> {
    file->reset();
    (void)fs.remove(temporary);
    return std::unexpected(std::move(error));
  };

  FileWriter writer(**file);
  auto info = volume_download::download_file(client, volume, volume_path, version, config, writer, cancel, progress);
  if (!info) return discard(std::move(info.error()));
  file->reset();  // closed before it takes the final name

  // Without a stored mode the file keeps the permissions of the one it replaces.
  if (!(*info && (*info)->has_mode())) {
    // Only an existing regular file lends its permissions (links are not followed); otherwise the
    // temporary keeps its creation mode.
    if (auto existing = fs.link_status(local_path); existing && existing->type == common::FileType::regular) {
      if (auto set = fs.set_permissions(temporary, existing->permissions()); !set) {
        return discard(os_error(set.error()));
      }
    }
  }
  // The target is replaced only after the whole content has been written and closed.
  if (auto renamed = fs.rename(temporary, local_path); !renamed) return discard(os_error(renamed.error()));
  // The file is counted as done before its metadata is applied, so a metadata failure leaves it
  // counted and in place.
  if (progress) progress->add_files_done(1);
  return apply_file_info_metadata(fs, local_path, *info ? &**info : nullptr);
}

Result<std::vector<v2::FileInfo>> list_all_files(const volume_client::VolumeClient& client, std::string_view volume,
                                                 const std::optional<v2::VersionSelector>& version,
                                                 const common::CancellationToken& cancel) {
  std::vector<v2::FileInfo> files;
  std::string cursor;
  // Each request carries the previous page's cursor, starting empty, until the server returns an
  // empty next cursor; a page error discards everything collected so far.
  while (true) {
    v2::ListFilesRequest request;
    *request.mutable_volume() = client.volume_ref(volume);
    request.set_recursive(true);
    request.set_cursor(cursor);
    if (version) *request.mutable_version() = *version;
    auto page = client.list_files(std::move(request), cancel);
    if (!page) return std::unexpected(std::move(page.error()));
    for (auto& file : *page->mutable_files()) files.push_back(std::move(file));
    if (page->next_cursor().empty()) return files;
    cursor = page->next_cursor();
  }
}

Result<void> download_to_directory(const volume_client::VolumeClient& client, const common::FileSystem& fs,
                                   std::string_view volume, const std::string& local_dir,
                                   const std::optional<v2::VersionSelector>& version,
                                   const volume_client::DownloadConfig& config, const common::CancellationToken& cancel,
                                   volume_download::DownloadProgress* progress) {
  auto files = list_all_files(client, volume, version, cancel);
  if (!files) return std::unexpected(std::move(files.error()));
  if (progress) {
    std::uint64_t regular = 0;
    // Only kind 1 entries, the ones downloaded as files below, count toward the total.
    for (const auto& file : *files) regular += file.kind() == 1 ? 1 : 0;
    progress->add_files_total(regular);
  }
  auto done = common::parallel_for<bool, VolumeClientError>(
      files->size(), kDirectoryFileConcurrency, cancel,
      [&](std::size_t i, const common::CancellationToken& item_cancel) -> Result<bool> {
        const v2::FileInfo& entry = (*files)[i];
        // Every entry's path is validated first, so an unsafe path fails the download even for a
        // kind that is then skipped as a success.
        auto relative = safe_relative_path(entry.path());
        if (!relative) return std::unexpected(std::move(relative.error()));
        if (entry.kind() != 1 && entry.kind() != 2) return true;
        const bool directory = entry.kind() == 2;
        // A file's last component is not checked because rename replaces it. A directory's own
        // component is checked, because its mode, time and children go through it.
        if (auto safe = refuse_links_below(fs, local_dir, *relative, directory, entry.path()); !safe) {
          return std::unexpected(std::move(safe.error()));
        }
        // An empty relative path, the volume root, maps to local_dir itself.
        const std::string local = relative->empty() ? local_dir : local_dir + "/" + *relative;
        if (!directory) {
          auto written = download_to_file(client, fs, volume, entry.path(), local, version, config, item_cancel,
                                          progress);
          if (!written) return std::unexpected(std::move(written.error()));
          return true;
        }
        // Directories are created even when empty, then given their own mode and time.
        if (auto made = fs.create_directories(local); !made) return std::unexpected(os_error(made.error()));
        if (auto applied = apply_file_info_metadata(fs, local, &entry); !applied) {
          return std::unexpected(std::move(applied.error()));
        }
        return true;
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace vireo::local_sync

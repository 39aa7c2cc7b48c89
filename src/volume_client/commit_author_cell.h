// CommitAuthorCell: the commit author of a client family, resolved at most once and shared by all
// copies of the client. The stored outcome may itself be "no author".
//
// Thread safety: every member may be called from any thread. Two resolutions racing on an empty
// cell may both run; the first stored outcome wins and both callers then read it.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace vireo::volume_client {

class CommitAuthorCell {
 public:
  // The stored outcome, or nothing while the cell is empty.
  [[nodiscard]] std::optional<std::optional<std::string>> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Stores `author` unless an outcome is stored already; returns the outcome now stored.
  std::optional<std::string> set_once(std::optional<std::string> author) {
    std::lock_guard lock(mutex_);
    if (!value_) value_.emplace(std::move(author));
    return *value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::optional<std::string>> value_;
};

}  // namespace vireo::volume_client

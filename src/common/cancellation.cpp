#include "common/cancellation.h"

#include <atomic>
#include <utility>

namespace vireo::common {

struct CancellationToken::Registration::State {
  std::atomic<bool> cancelled{false};
  // Guards `callbacks` and the wake-up of `wait_for`; callbacks run while it is held so that a
  // Registration's destructor (which takes it) cannot return while its callback still runs.
  std::mutex mutex;
  std::condition_variable woken;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // For a child token: the parent's state and the id of the link registered there.
  std::shared_ptr<State> parent;
  std::uint64_t parent_link = 0;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  void cancel();
};

CancellationToken::Registration::State::~State() {
  if (!parent || parent_link == 0) return;
  // A cancelled parent has already taken its callbacks out of the map, and may be running them on
  // this very thread with its mutex held (the link's callback can hold the last reference to this
  // state): there is nothing left to remove then, and taking the mutex would deadlock.
  if (parent->cancelled.load(std::memory_order_acquire)) return;
  std::lock_guard lock(parent->mutex);
  parent->callbacks.erase(parent_link);
}

void CancellationToken::Registration::State::cancel() {
  std::lock_guard lock(mutex);
  if (cancelled.exchange(true)) return;
  woken.notify_all();
  auto taken = std::move(callbacks);
  callbacks.clear();
  for (auto& [id, callback] : taken) callback();
}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
  if (state_ && id_ != 0) {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<Registration::State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

bool CancellationToken::wait_for(std::chrono::nanoseconds duration) const {
  if (duration <= std::chrono::nanoseconds::zero()) return is_cancelled();
  std::unique_lock lock(state_->mutex);
  return state_->woken.wait_for(lock, duration, [&] { return state_->cancelled.load(); });
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled.load()) {
    lock.unlock();
    callback();
    return {};
  }
  auto id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return Registration(state_, id);
}

CancellationToken CancellationToken::child() const {
  CancellationToken child;
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled.load()) {
    lock.unlock();
    child.cancel();
    return child;
  }
  // The link holds the child weakly, so a parent that lives long (a client's shutdown token)
  // does not keep every child it ever had alive; the child's state removes the link when it dies.
  std::weak_ptr<Registration::State> weak = child.state_;
  auto id = state_->next_id++;
  state_->callbacks.emplace(id, [weak] {
    if (auto alive = weak.lock()) alive->cancel();
  });
  child.state_->parent = state_;
  child.state_->parent_link = id;
  return child;
}

std::size_t CancellationToken::registration_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->callbacks.size();
}

}  // namespace vireo::common

#include "volume_client/curl_share.h"

#include <unistd.h>

#include <array>
#include <mutex>

namespace vireo::volume_client {
namespace {

struct ShareState {
  CURLSH* share = nullptr;
  pid_t pid = 0;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareState*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user) {
  static_cast<ShareState*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

std::mutex g_share_mutex;
// Intentionally never freed: easy handles on other threads may hold the share until process exit,
// and a share inherited through fork must not be cleaned up by the child.
ShareState* g_share = nullptr;

}  // namespace

void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLSH* process_curl_share() {
  ensure_curl_global_init();
  pid_t pid = getpid();
  std::lock_guard guard(g_share_mutex);
  if (g_share == nullptr || g_share->pid != pid) {
    auto* state = new ShareState;
    state->pid = pid;
    state->share = curl_share_init();
    curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, lock_shared);
    curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, unlock_shared);
    curl_share_setopt(state->share, CURLSHOPT_USERDATA, state);
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    g_share = state;
  }
  return g_share->share;
}

}  // namespace vireo::volume_client

// The process-wide libcurl share handle: one connection cache, DNS cache and TLS session cache for
// every transfer of every HTTP client of this process, whatever thread runs it.
//
// Thread safety: the share's lock callbacks serialize access per kind of shared data.
// Fork: a child process gets a fresh share on first use; the parent's (with sockets the parent
// still uses) is abandoned, never cleaned up, so no connection is ever used by both processes.
#pragma once

#include <curl/curl.h>

namespace vireo::volume_client {

// Initializes libcurl's global state once per process (thread-safe).
void ensure_curl_global_init();

// The share handle of the current process, created on first use; it lives until the process ends.
[[nodiscard]] CURLSH* process_curl_share();

}  // namespace vireo::volume_client

// DownloadProgress: the counters a download publishes while it runs — the shared transfer record
// (common/transfer_progress.h); downloads never skip objects, so `objects_skipped` stays 0.
//
// Totals grow as they become known (a file's size when its lookup answers, a directory's file
// count when its listing is complete); "done" counts verified content only, so a retried fetch is
// never counted twice. Thread safety: lock-free; any number of writers and readers.
#pragma once

#include "common/transfer_progress.h"

namespace vireo::volume_download {

using DownloadProgress = common::TransferProgress;
using DownloadProgressSnapshot = common::TransferProgressSnapshot;

}  // namespace vireo::volume_download

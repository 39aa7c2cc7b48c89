// Configuration arguments of the volume client's methods: upload and download tuning
// dictionaries and the volume kind text.
//
// Each parser runs with the GIL held, before any I/O, and returns nullopt with the Python error
// set on failure; nothing is kept from a failed parse.
#pragma once

#include <Python.h>

#include <optional>

#include "python/export.h"
#include "vireo/volume/v2/volume.pb.h"
#include "volume_client/download_config.h"
#include "volume_client/upload_config.h"
#include "volume_upload/prepared_resolution.h"

namespace vireo::python {

// `config` null or None gives all defaults; otherwise it must be a dict (else the TypeError
// "argument '<parameter>': ..."). Items are read in order, later ones overwriting earlier ones:
//   a key that is not a str     -> ValueError "upload config keys must be strings"
//   a key none of the eight     -> ValueError "unknown upload config key <key as "quoted literal">"
//   a value that is not an int  -> TypeError "argument '<parameter>': key '<key>': <reason>"
//   a negative or too large int -> OverflowError (None is never accepted as a value)
VIREO_TEST_API std::optional<volume_client::UploadConfig> parse_upload_config(PyObject* config, const char* parameter);

// `config` null or None gives the defaults; otherwise a dict in which exactly "chunk_concurrency"
// and "max_chunk_retries" are looked up (same value errors as above); other keys are ignored.
VIREO_TEST_API std::optional<volume_client::DownloadConfig> parse_download_config(PyObject* config, const char* parameter);

// `config` null or None gives the defaults; otherwise a dict (else the parameter's TypeError) of
//   "upload"             a dict for `parse_upload_config` (else TypeError "upload config must be a dict")
//   "timeout_ms", "poll_interval_ms", "pending_replay_ms"   non-negative ints
// A non-str key raises the parameter's TypeError; any other key ValueError "unknown resolve config
// key <key as "quoted literal">".
VIREO_TEST_API std::optional<volume_upload::ResolveConfig> parse_resolve_config(PyObject* config, const char* parameter);

// `text` null or None gives 0 (unspecified); exactly "source_code" gives 1; any other str raises
// ValueError "unknown volume_type <text as "quoted literal">"; a non-str the parameter's TypeError.
VIREO_TEST_API std::optional<::vireo::volume::v2::VolumeKind> parse_volume_kind(PyObject* text, const char* parameter);

}  // namespace vireo::python

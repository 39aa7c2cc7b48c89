// Conversions of the RemoteCallClient's Python arguments. Each returns nullopt with the Python
// error set ("argument '<name>': ..." for type errors), before anything is sent.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "remote_call_client/config.h"
#include "remote_call_client/metadata.h"

namespace vireo::python {

// None (or omitted) -> empty; otherwise a sequence, not a str, of 2-tuples of str.
std::optional<remote_call_client::MetadataPairs> arg_metadata(PyObject* object, const char* name);

// None (or omitted) -> empty; otherwise a sequence, not a str, of ints fitting 32 bits.
std::optional<std::vector<std::int32_t>> arg_permissions(PyObject* object, const char* name);

// The constructor's twelve arguments (slots in signature order, omitted ones null) as a config.
// The pairing and permission checks raise RuntimeError.
std::optional<remote_call_client::RemoteCallClientConfig> config_from_arguments(std::span<PyObject* const> values);

}  // namespace vireo::python

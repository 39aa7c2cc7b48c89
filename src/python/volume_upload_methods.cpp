// The content methods of VolumeNativeClient that identify, stage and commit files. Each converts
// its arguments with the GIL held (upload sources through volume_upload_sources.h), runs the
// engine through the blocking bridge with the GIL released — Ctrl-C cancels it — and returns a
// handle or the result dictionaries.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/args.h"
#include "python/volume_method_support.h"
#include "python/volume_native_client.h"
#include "python/volume_prepared_files.h"
#include "python/volume_upload_sources.h"
#include "volume_upload/prepare_files.h"

namespace vireo::python {
namespace {

using common::CancellationToken;
using volume_client::VolumeClient;

PyObject* prepare_files(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"source"}, {"ref_name", Param::kOptional}};
  PyObject* values[2];
  if (!parse_fastcall("prepare_files", kParams, args, nargs, kwnames, values)) return nullptr;
  auto source = parse_local_upload_source(values[0]);
  if (!source) return nullptr;
  auto ref_name = optional_str(values[1], "ref_name");
  if (!ref_name) return nullptr;
  return run_volume_call(
      self,
      [&](const VolumeClient&, const CancellationToken& token) -> volume_client::Result<volume_upload::PreparedFiles> {
        auto files = std::move(*source).into_files(token);
        if (!files) return std::unexpected(std::move(files.error()));
        std::optional<std::string_view> ref;
        if (*ref_name) ref = **ref_name;
        return volume_upload::prepare_files(*files, ref, token);
      },
      [](volume_upload::PreparedFiles prepared) { return new_prepared_files(std::move(prepared)); });
}

template <auto Method>
constexpr PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Method));
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

const PyMethodDef kMethods[] = {
    {"prepare_files", fastcall<prepare_files>(), kFlags,
     "prepare_files($self, source, ref_name=None)\n--\n\n"
     "Identify files without making an RPC or uploading an object."},
};

}  // namespace

std::span<const PyMethodDef> volume_upload_methods() { return kMethods; }

}  // namespace vireo::python

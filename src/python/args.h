// Argument parsing for fast-call functions and methods, and conversions of single arguments.
//
// Messages follow one scheme so callers can rely on them:
//   "<fn>() missing 1 required positional argument: 'name'"
//   "<fn>() takes 2 positional arguments but 3 were given"   ("from 1 to 3 positional arguments")
//   "<fn>() got an unexpected keyword argument 'x'"
//   "<fn>() got multiple values for argument 'name'"
// and a TypeError or OverflowError while converting an argument becomes the same type with
// "argument '<name>': <original message>" (other exception types pass through unchanged).
//
//   static constexpr Param kParams[] = {{"name"}, {"input_ipc"}, {"metadata", Param::kOptional}};
//   PyObject* values[3];
//   if (!parse_fastcall("call_ipc", kParams, args, nargs, kwnames, values)) return nullptr;
//   auto name = arg_str(values[0], "name");
//   if (!name) return nullptr;
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "python/export.h"

namespace vireo::python {

struct Param {
  static constexpr bool kOptional = false;
  const char* name;
  bool required = true;
  bool keyword_only = false;
};

// Fills `out` (one slot per parameter, borrowed references) from a vectorcall argument list;
// missing optional parameters are null. Returns false with TypeError set on failure.
bool parse_fastcall(const char* function_name, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out);

// The same for the tuple/dict calling convention (tp_new, tp_init).
bool parse_tuple_and_dict(const char* function_name, std::span<const Param> params, PyObject* args,
                          PyObject* kwargs, std::span<PyObject*> out);

// If the pending error is a TypeError or OverflowError, replaces it with one of the same type
// reading "argument '<name>': <message>" (keeping the original as the cause). Always returns false so conversions can `return argument_error(..)`.
bool argument_error(const char* name);

// Sets the TypeError "'<type>' object cannot be converted to '<target>'".
void set_conversion_error(PyObject* object, const char* target);

// Conversions; each returns nullopt with the (argument-prefixed) Python error set on failure.
std::optional<std::string> arg_str(PyObject* object, const char* name);
// `bytes` only (bytearray and memoryview are refused); the view borrows from `object`.
VIREO_TEST_API std::optional<std::string_view> arg_bytes(PyObject* object, const char* name);
std::optional<std::uint64_t> arg_u64(PyObject* object, const char* name);
std::optional<std::int64_t> arg_i64(PyObject* object, const char* name);
std::optional<double> arg_f64(PyObject* object, const char* name);
// `bool` only.
std::optional<bool> arg_bool(PyObject* object, const char* name);

// An immutable snapshot of a sequence argument: a tuple holding its own reference to every item,
// taken in one step without running Python code. Conversions of the items may call back into
// Python (`__index__`, `__str__`, ...), which may mutate the caller's list: iterating the snapshot
// stays safe whatever that code does. `message` is the TypeError text for an object that cannot
// be iterated. Returns null with the Python error set on failure.
PyObject* sequence_snapshot(PyObject* object, const char* message);

// True when the slot was omitted or holds None.
inline bool is_none(PyObject* object) { return object == nullptr || object == Py_None; }

// The UTF-8 text of a str, or nullopt with the Python error set (e.g. lone surrogates).
std::optional<std::string_view> str_utf8(PyObject* str);

}  // namespace vireo::python

/*
 * Parses a Python call into one borrowed slot per Param and converts single slots to C++ values,
 * setting a Python error on any failure. Both parsers reset the slots, reject surplus positionals,
 * place keywords through `place_keyword`, and finish with `report_missing`. Conversions run on the
 * filled slots afterwards, and each routes its error through `argument_error`, which prefixes
 * TypeError and OverflowError with the argument's name.
 */
#include "python/args.h"

#include <string>
#include <vector>

#include "python/py_ref.h"

namespace vireo::python {
namespace {

// Joins names with a serial comma only from three on: "'a' and 'b'" for two, "'a', 'b', and 'c'"
// for three.
std::string quoted_list(std::span<const char* const> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// Only one kind is reported: missing positional names win, and keyword-only ones are named only
// when no positional one is missing. Returns true when nothing required is missing, so parsers can
// return its result directly.
bool report_missing(const char* function_name, std::span<const Param> params, std::span<PyObject*> out) {
  std::vector<const char*> positional, keyword;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].required && out[i] == nullptr) {
      (params[i].keyword_only ? keyword : positional).push_back(params[i].name);
    }
  }
  auto& names = positional.empty() ? keyword : positional;
  if (names.empty()) return true;
  const char* kind = positional.empty() ? "keyword" : "positional";
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", function_name, names.size(),
               kind, names.size() == 1 ? "" : "s", quoted_list(names).c_str());
  return false;
}

// Counts the leading params that are not keyword-only: {a, b, kw-only c, d} gives 2, so d can
// never be filled by position.
std::size_t positional_capacity(std::span<const Param> params) {
  std::size_t n = 0;
  while (n < params.size() && !params[n].keyword_only) ++n;
  return n;
}

// With two of three positional params required and 4 given, this reads "takes from 2 to 3
// positional arguments but 4 were given". The singular "argument" appears only when capacity and
// required are both 1.
bool report_too_many(const char* function_name, std::span<const Param> params, Py_ssize_t given) {
  std::size_t capacity = positional_capacity(params);
  std::size_t required = 0;
  for (std::size_t i = 0; i < capacity; ++i) required += params[i].required ? 1 : 0;
  std::string takes = required == capacity ? std::to_string(capacity)
                                           : "from " + std::to_string(required) + " to " + std::to_string(capacity);
  PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", function_name,
               takes.c_str(), capacity == 1 && required == capacity ? "" : "s", given, given == 1 ? "was" : "were");
  return false;
}

// Places one keyword argument; false with TypeError set when it is unknown or duplicated.
bool place_keyword(const char* function_name, std::span<const Param> params, PyObject* key, PyObject* value,
                   std::span<PyObject*> out) {
  // Compared without encoding the name: a keyword that is no valid UTF-8 (a lone surrogate) is
  // simply not one of ours, as with Python's own functions.
  for (std::size_t i = 0; i < params.size(); ++i) {
    // A key that is not a str matches no parameter and falls through to the unexpected-keyword
    // error.
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) {
      // A slot already filled, by position or by an earlier keyword, means a duplicate value.
      if (out[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function_name, params[i].name);
        return false;
      }
      out[i] = value;
      return true;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function_name, key);
  return false;
}

}  // namespace

PyObject* sequence_snapshot(PyObject* object, const char* message) {
  PyRef items = PyRef::steal(PySequence_Fast(object, message));
  if (!items) return nullptr;
  // PySequence_Fast hands an exact list or tuple back as itself: a list is copied into a tuple.
  // Anything else (subclasses included) was iterated, through its own __iter__, into a fresh list
  // no Python code can reach.
  if (PyTuple_CheckExact(items.get())) return items.release();
  return PyList_AsTuple(items.get());
}

bool parse_fastcall(const char* function_name, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out) {
  // Resetting every slot first lets `report_missing` treat null as omitted and leaves no stale
  // pointers after an early failure.
  for (auto& slot : out) slot = nullptr;
  // Surplus positionals are checked before any keyword, so this error wins over keyword errors.
  if (static_cast<std::size_t>(nargs) > positional_capacity(params)) {
    return report_too_many(function_name, params, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In vectorcall, keyword values follow the positional ones in `args`, at nargs + k, in
      // `kwnames` order.
      if (!place_keyword(function_name, params, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return report_missing(function_name, params, out);
}

bool parse_tuple_and_dict(const char* function_name, std::span<const Param> params, PyObject* args,
                          PyObject* kwargs, std::span<PyObject*> out) {
  for (auto& slot : out) slot = nullptr;
  // A null args tuple counts as no positional arguments.
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (static_cast<std::size_t>(nargs) > positional_capacity(params)) {
    return report_too_many(function_name, params, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(function_name, params, key, value, out)) return false;
    }
  }
  return report_missing(function_name, params, out);
}

bool argument_error(const char* name) {
  PyObject* type = nullptr;
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    type = PyExc_TypeError;
  } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
    type = PyExc_OverflowError;
  } else {
    return false;
  }
  PyRef original = PyRef::steal(PyErr_GetRaisedException());
  // If str() of the original fails, that new error stays pending unprefixed and the original is
  // dropped.
  PyRef text = PyRef::steal(PyObject_Str(original.get()));
  if (!text) return false;
  PyErr_Format(type, "argument '%s': %U", name, text.get());
  // Fetched back so the cause can be attached before it is raised again.
  PyObject* replacement = PyErr_GetRaisedException();
  PyException_SetCause(replacement, original.release());  // steals the reference
  PyErr_SetRaisedException(replacement);
  return false;
}

void set_conversion_error(PyObject* object, const char* target) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(object)->tp_name, target);
}

// The view points into the str's own UTF-8 buffer, so it stays valid only while `str` is alive.
std::optional<std::string_view> str_utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::optional<std::string> arg_str(PyObject* object, const char* name) {
  // Non-str objects are refused without calling `__str__`; an encoding failure in `str_utf8` is a
  // UnicodeEncodeError, which `argument_error` leaves unprefixed.
  if (!PyUnicode_Check(object)) {
    set_conversion_error(object, "PyString");
    argument_error(name);
    return std::nullopt;
  }
  auto text = str_utf8(object);
  if (!text) {
    argument_error(name);
    return std::nullopt;
  }
  // Copied because the view above borrows from the Python object.
  return std::string(*text);
}

std::optional<std::string_view> arg_bytes(PyObject* object, const char* name) {
  if (!PyBytes_Check(object)) {
    set_conversion_error(object, "PyBytes");
    argument_error(name);
    return std::nullopt;
  }
  return std::string_view(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
}

std::optional<std::uint64_t> arg_u64(PyObject* object, const char* name) {
  // PyNumber_Index accepts int and objects with `__index__` but refuses float, and its TypeError
  // gets the argument prefix.
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) {
    argument_error(name);
    return std::nullopt;
  }
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // All ones is both the error sentinel and 2**64 - 1, so only a pending error marks failure;
  // negative or too-large values raise OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    argument_error(name);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

std::optional<std::int64_t> arg_i64(PyObject* object, const char* name) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) {
    argument_error(name);
    return std::nullopt;
  }
  long long value = PyLong_AsLongLong(index.get());
  // -1 is a valid result, so only a pending error marks failure.
  if (value == -1 && PyErr_Occurred()) {
    argument_error(name);
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

std::optional<double> arg_f64(PyObject* object, const char* name) {
  // Accepts any object PyFloat_AsDouble can convert, ints included; -1.0 alone is ambiguous, hence
  // the error check.
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    argument_error(name);
    return std::nullopt;
  }
  return value;
}

std::optional<bool> arg_bool(PyObject* object, const char* name) {
  // Only the two bool singletons pass; the ints 0 and 1 are refused.
  if (!PyBool_Check(object)) {
    set_conversion_error(object, "PyBool");
    argument_error(name);
    return std::nullopt;
  }
  return object == Py_True;
}

}  // namespace vireo::python

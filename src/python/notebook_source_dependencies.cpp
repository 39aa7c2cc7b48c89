// notebook_source_dependencies(sources): the positions of the notebook cells whose sources must be
// deployed together with the last one.
//
// Runs entirely under the GIL: every source is parsed by the interpreter's own parser, and the
// analysis after that is short in-memory work.
#include <string>
#include <vector>

#include "notebook_analysis/source_analyzer.h"
#include "notebook_analysis/source_dependencies.h"
#include "python/args.h"
#include "python/method_def.h"
#include "python/notebook_ast_front_end.h"
#include "python/py_ref.h"
#include "python/registration.h"

namespace vireo::python {
namespace {

constexpr const char* kFunctionName = "notebook_source_dependencies";
constexpr const char* kSourcesParam = "sources";

// A sequence of str (a str itself is refused, though it is a sequence) as UTF-8 strings; nullopt
// with a Python error set otherwise. Lone surrogates raise UnicodeEncodeError (a ValueError).
std::optional<std::vector<std::string>> sources_from(PyObject* object) {
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    argument_error(kSourcesParam);
    return std::nullopt;
  }
  if (!PySequence_Check(object)) {
    set_conversion_error(object, "Sequence");
    argument_error(kSourcesParam);
    return std::nullopt;
  }
  PyRef items = PyRef::steal(sequence_snapshot(object, "expected a sequence"));
  if (!items) {
    argument_error(kSourcesParam);
    return std::nullopt;
  }
  Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::string> sources;
  sources.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    auto source = arg_str(item, kSourcesParam);
    if (!source) return std::nullopt;
    sources.push_back(std::move(*source));
  }
  return sources;
}

PyObject* positions_to_list(const std::vector<std::size_t>& positions) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(positions.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    PyObject* value = PyLong_FromSize_t(positions[i]);
    if (value == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
  }
  return list.release();
}

PyObject* raise_value_error(const std::string& text) {
  PyRef message = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

PyObject* notebook_source_dependencies(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  static constexpr Param kParams[] = {{kSourcesParam}};
  PyObject* values[1];
  if (!parse_fastcall(kFunctionName, kParams, args, nargs, kwnames, values)) return nullptr;
  auto sources = sources_from(values[0]);
  if (!sources) return nullptr;

  CPythonFrontEnd front_end;
  notebook_analysis::SourceAnalyzer analyzer(front_end);
  auto positions = notebook_analysis::notebook_source_dependencies(std::move(*sources), analyzer);
  if (front_end.failed()) return front_end.raise_failure();
  if (!positions) return raise_value_error(positions.error());
  return positions_to_list(*positions);
}

PyMethodDef kNotebookSourceDependenciesDef = fastcall_method(
    kFunctionName, notebook_source_dependencies,
    "notebook_source_dependencies(sources)\n--\n\n"
    "Use the notebook kernel/browser planner for deployment source selection too.");

}  // namespace

int register_notebook_source_dependencies(PyObject* module) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  PyRef function = PyRef::steal(PyCFunction_NewEx(&kNotebookSourceDependenciesDef, module, module_name.get()));
  if (!function) return -1;
  return PyModule_AddObjectRef(module, kFunctionName, function.get());
}

}  // namespace vireo::python

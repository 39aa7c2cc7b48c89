// Path and buffer arguments, against real Python objects in an embedded interpreter.
#include <gtest/gtest.h>

#include <string>

#include "embedded_python.h"
#include "python/buffer_view.h"
#include "python/path_argument.h"
#include "python/py_ref.h"

namespace vireo::python {
namespace {

// Registers the interpreter as a global environment at static initialisation, so it starts before
// any test runs. gtest takes ownership; the pointer is kept only so that the registration takes
// place.
const auto* const kPython = ::testing::AddGlobalTestEnvironment(new testing::EmbeddedPython());

// Evaluates a Python expression (with pathlib, array and a few helper classes in scope).
PyRef eval(const char* expression) {
  // The globals are built once, on first call, and every later evaluation shares them. P returns
  // whatever it was given from __fspath__, and Raising always raises. instance_only sets
  // __fspath__ on the instance alone, which Python's special-method lookup on the type does not
  // see.
  static PyObject* globals = [] {
    PyObject* dict = PyDict_New();
    PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins());
    PyRef done = PyRef::steal(PyRun_String(
        "import array, pathlib\n"
        "class P:\n"
        "    def __init__(self, v): self.v = v\n"
        "    def __fspath__(self): return self.v\n"
        "class Raising:\n"
        "    def __fspath__(self): raise OSError('no path today')\n"
        "class InstanceOnly:\n"
        "    pass\n"
        "instance_only = InstanceOnly()\n"
        "instance_only.__fspath__ = lambda: 'x'\n",
        Py_file_input, dict, dict));
    return dict;
  }();
  // Returns null with the Python error left pending when evaluation fails, for pending_error to
  // report.
  return PyRef::steal(PyRun_String(expression, Py_eval_input, globals, globals));
}

std::string pending_error() {
  // Taking the raised exception also clears it, so each call reports an error once and returns
  // empty when none is pending. The text falls back to "?" if str() of the exception fails.
  PyRef error = PyRef::steal(PyErr_GetRaisedException());
  if (!error) return "";
  PyRef text = PyRef::steal(PyObject_Str(error.get()));
  return std::string(Py_TYPE(error.get())->tp_name) + ": " + (text ? PyUnicode_AsUTF8(text.get()) : "?");
}

TEST(PathArgument, AcceptsStrAndPathLikeAndRefusesTheRest) {
  struct Case {
    const char* expression;
    std::string path;   // when accepted
    std::string error;  // when refused
  };
  const Case cases[] = {
      {"'dir/file.txt'", "dir/file.txt", ""},
      {"pathlib.PurePosixPath('/tmp') / 'a b'", "/tmp/a b", ""},
      {"P('from-fspath')", "from-fspath", ""},
      {"P(b'bytes-from-fspath')", "bytes-from-fspath", ""},
      {"'caf\\u00e9'", "caf\xc3\xa9", ""},
      {"'undecodable-\\udcff'", "undecodable-\xff", ""},  // surrogateescape round trip
      {"b'raw-bytes\\xff'", "raw-bytes\xff", ""},
      {"5", "", "TypeError: argument 'local_path': expected str, bytes or os.PathLike object, not int"},
      {"instance_only", "", "TypeError: argument 'local_path': expected str, bytes or os.PathLike object, not InstanceOnly"},
      {"P(5)", "", "TypeError: argument 'local_path': expected P.__fspath__() to return str or bytes, not int"},
      {"Raising()", "", "OSError: no path today"},
      {"'nul\\x00inside'", "", "ValueError: argument 'local_path': embedded null byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    PyRef value = eval(c.expression);
    // A failed evaluation is a broken case, not a refusal, so the test stops and shows the Python
    // error.
    ASSERT_TRUE(value) << pending_error();
    auto path = arg_path(value.get(), "local_path");
    if (c.error.empty()) {
      ASSERT_TRUE(path.has_value()) << pending_error();
      EXPECT_EQ(*path, c.path);
    } else {
      // A refusal returns no value and leaves a Python exception pending; its type and text are
      // compared once pending_error takes it.
      EXPECT_FALSE(path.has_value());
      EXPECT_EQ(pending_error(), c.error);
    }
  }
}

TEST(BufferView, ReadsBytesLikeObjectsInPlaceAndHoldsTheirBuffer) {
  PyRef data = eval("bytearray(b'abc')");
  {
    auto view = BufferView::of(data.get(), "data");
    ASSERT_TRUE(view.has_value()) << pending_error();
    EXPECT_EQ(view->bytes(), "abc");
    // Equal addresses show that bytes() reads the bytearray's own storage in place, not a copy.
    EXPECT_EQ(static_cast<const void*>(view->bytes().data()), static_cast<const void*>(PyByteArray_AS_STRING(data.get())));
    // While the view lives, the exporter cannot resize under it.
    PyRef grown = PyRef::steal(PyObject_CallMethod(data.get(), "extend", "y", "more"));
    EXPECT_FALSE(grown);
    // rfind at position 0 tests that the text starts with BufferError; taking the error also
    // clears it before the next call.
    EXPECT_EQ(pending_error().rfind("BufferError", 0), 0u);
  }
  // The view's scope has ended, so its destructor has released the buffer before this second
  // extend.
  PyRef grown = PyRef::steal(PyObject_CallMethod(data.get(), "extend", "y", "more"));
  EXPECT_TRUE(grown) << "the buffer is released with the view: " << pending_error();

  // Each of these exports exactly three bytes. The memoryview slice also shows that the view
  // starts at the slice's offset, not at the start of the underlying bytes.
  for (const char* expression : {"b'xyz'", "memoryview(b'..xyz..')[2:5]", "array.array('b', b'xyz')"}) {
    SCOPED_TRACE(expression);
    PyRef value = eval(expression);
    auto view = BufferView::of(value.get(), "data");
    ASSERT_TRUE(view.has_value()) << pending_error();
    EXPECT_EQ(view->bytes(), "xyz");
  }
}

// A strided slice has a buffer but not a contiguous one, so it is refused with a BufferError
// rather than the TypeError given to objects with no buffer at all.
TEST(BufferView, RefusesWhatIsNotContiguousBytes) {
  struct Case {
    const char* expression;
    std::string error;
  };
  const Case cases[] = {
      {"'text'", "TypeError: argument 'data': a bytes-like object is required, not 'str'"},
      {"5", "TypeError: argument 'data': a bytes-like object is required, not 'int'"},
      {"memoryview(b'abcdef')[::2]", "BufferError: memoryview: underlying buffer is not C-contiguous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    PyRef value = eval(c.expression);
    EXPECT_FALSE(BufferView::of(value.get(), "data").has_value());
    EXPECT_EQ(pending_error(), c.error);
  }
}

}  // namespace
}  // namespace vireo::python

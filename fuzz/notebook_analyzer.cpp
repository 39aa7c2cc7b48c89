// The notebook analyzer on arbitrary cell sources, with the interpreter's own parser: the harness
// embeds CPython (as the binding layer's C++ tests do) and drives the same front end the
// extension uses (CPythonFrontEnd) under the same SourceAnalyzer and planner.
//
// The input is split into cells at 0x1E bytes (at most 8); each cell is made valid UTF-8 first,
// as the binding passes Python str values (NUL bytes stay: the front end must refuse them).
//
// Invariants: nothing escapes and the interpreter never fails the call (every source is either a
// tree or a parse error); parse errors point inside the source (byte offset <= its length); the
// planner answers ascending, distinct positions that include the last cell, or a SyntaxError /
// missing-source text; planning again with a fresh analyzer gives the same answer; each distinct
// source is parsed once per analyzer.
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "fuzz_support.h"
#include "notebook_analysis/source_analyzer.h"
#include "notebook_analysis/source_dependencies.h"
#include "python/notebook_ast_front_end.h"

namespace na = vireo::notebook_analysis;

namespace {

void fail_with_python_error(vireo::python::CPythonFrontEnd& front_end) {
  front_end.raise_failure();
  std::fprintf(stderr, "the interpreter failed the analysis call:\n");
  PyErr_Print();
  std::abort();
}

std::expected<std::vector<std::size_t>, std::string> plan(const std::vector<std::string>& cells,
                                                          std::size_t* parse_count = nullptr) {
  vireo::python::CPythonFrontEnd front_end;
  na::SourceAnalyzer analyzer(front_end);
  auto positions = na::notebook_source_dependencies(cells, analyzer);
  if (front_end.failed()) fail_with_python_error(front_end);
  if (parse_count != nullptr) *parse_count = analyzer.parse_count();
  return positions;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Python objects come from malloc rather than pymalloc's arenas, so ASan sees every access to
  // them and LeakSanitizer finds the objects the interpreter keeps (it does not scan the arenas).
  PyPreConfig preconfig;
  PyPreConfig_InitPythonConfig(&preconfig);
  preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
  if (PyStatus pre = Py_PreInitialize(&preconfig); PyStatus_Exception(pre)) {
    std::fprintf(stderr, "cannot pre-initialize Python: %s\n", pre.err_msg ? pre.err_msg : "?");
    std::abort();
  }
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 0;  // libFuzzer owns SIGINT and friends
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, VIREO_PYTHON);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    std::fprintf(stderr, "cannot start Python: %s\n", status.err_msg ? status.err_msg : "?");
    std::abort();
  }
  // The interpreter's one-time caches (parser, identifier tables) fill on first use: fill them
  // now, so the leak check of the first inputs does not count them.
  (void)plan({"import os\nx = [y for y in os.environ if (z := y)]", "x(1)", "\xc3\xa9 = (", "\xc3\xa9"});
  return 0;  // the GIL stays with this thread for the whole run
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> cells;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\x1e', start);
    if (cells.size() == 7 || end == std::string_view::npos) {
      cells.push_back(vireo::common::utf8_lossy(text.substr(start)));
      break;
    }
    cells.push_back(vireo::common::utf8_lossy(text.substr(start, end - start)));
    start = end + 1;
  }

  // Each cell on its own, in both modes.
  {
    vireo::python::CPythonFrontEnd front_end;
    na::SyntaxTree tree;
    for (const auto& cell : cells) {
      for (auto mode : {na::ParseMode::Module, na::ParseMode::Expression}) {
        auto parsed = front_end.parse(cell, mode, tree);
        if (front_end.failed()) fail_with_python_error(front_end);
        if (!parsed) {
          FUZZ_CHECK(!parsed.error().description.empty());
          if (parsed.error().byte_offset) FUZZ_CHECK(*parsed.error().byte_offset <= cell.size());
        }
      }
    }
  }

  std::size_t parse_count = 0;
  const auto positions = plan(cells, &parse_count);
  FUZZ_CHECK(parse_count <= 2 * std::set<std::string>(cells.begin(), cells.end()).size());
  if (positions) {
    FUZZ_CHECK(!positions->empty() && positions->back() == cells.size() - 1);
    for (std::size_t i = 1; i < positions->size(); ++i) FUZZ_CHECK((*positions)[i - 1] < (*positions)[i]);
  } else {
    FUZZ_CHECK(positions.error().starts_with("SyntaxError: ") ||
               positions.error().starts_with("Notebook deployment cannot find source for: "));
  }
  FUZZ_CHECK(plan(cells) == positions);
  FUZZ_CHECK(!PyErr_Occurred());
  return 0;
}

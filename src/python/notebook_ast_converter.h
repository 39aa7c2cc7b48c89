// NotebookAstConverter: copies a CPython `ast` tree (as produced by compiling with PyCF_ONLY_AST)
// into the compact SyntaxTree that the notebook name analysis walks.
//
// The walk is iterative (an explicit stack), so it handles trees of any depth the parser accepts.
// Identifier strings are mapped to tree-local ids by object identity first (the parser interns
// identifiers) and by text on a miss, so each distinct name is copied once per tree.
//
// Requires the GIL. Not thread-safe; one converter per call. The node types of the `_ast` module
// are looked up once per process and kept for its lifetime.
#pragma once

#include <Python.h>

#include <vector>

#include "notebook_analysis/syntax_tree.h"

namespace vireo::python {

class NotebookAstConverter {
 public:
  struct AstTypes;  // the `_ast` node types, resolved once per process

  // Fills `tree` (cleared first) from `root`, an `ast.Module` or `ast.Expression`. Returns false
  // with a Python error set if the tree holds something no parser of this interpreter produces.
  bool convert(PyObject* root, notebook_analysis::SyntaxTree& tree);

 private:
  enum class Op : std::uint8_t { Convert, ConvertArg, Close };
  struct Item {
    Op op;
    notebook_analysis::Field field;
    notebook_analysis::NodeIndex node;  // Close: the node to close
    PyObject* object;                   // borrowed: the tree being converted keeps it alive
    PyObject* extra;                    // ConvertArg: the parameter's default value, or null
  };
  struct Parameter {
    PyObject* arg;
    PyObject* default_value;
    notebook_analysis::Field group;
  };

  bool convert_node(PyObject* object, notebook_analysis::Field field, notebook_analysis::SyntaxTree& tree);
  bool convert_arguments(PyObject* dict, notebook_analysis::Field field, notebook_analysis::SyntaxTree& tree);
  bool convert_arg(const Item& item, notebook_analysis::SyntaxTree& tree);
  // The id of an identifier object; false with a Python error set when it is not a str.
  bool intern(PyObject* identifier, notebook_analysis::SyntaxTree& tree, notebook_analysis::NameId& id);
  void push_children(PyObject* value, notebook_analysis::Field field);

  // Identifier object -> id in the tree being built. Valid for one tree only: the objects are
  // kept alive by that tree's `ast` objects, so no address is reused while it is filled.
  class IdentityCache {
   public:
    void reset();
    [[nodiscard]] notebook_analysis::NameId find(PyObject* key) const;
    void insert(PyObject* key, notebook_analysis::NameId id);

   private:
    struct Slot {
      PyObject* key = nullptr;
      notebook_analysis::NameId id = notebook_analysis::kNoName;
      std::uint32_t generation = 0;
    };
    [[nodiscard]] std::size_t slot_of(PyObject* key) const;
    void grow();

    std::vector<Slot> slots_ = std::vector<Slot>(64);
    std::size_t used_ = 0;
    std::uint32_t generation_ = 1;  // slots of older generations count as empty
  };

  const AstTypes* types_ = nullptr;
  std::vector<Item> stack_;
  std::vector<Parameter> parameters_;
  IdentityCache identifiers_;
};

}  // namespace vireo::python

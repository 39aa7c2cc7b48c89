/*
 * Converts a tree of Python `ast` nodes into a SyntaxTree by walking it with an explicit stack
 * instead of recursion. Each node's type is matched by exact pointer against a table resolved once
 * from `_ast`. Each row says which fields become the node's name, alias, context or children.
 * Popping a Convert item opens a node and pushes a Close item, then its children in reverse, so
 * children come out in field order and each node closes after all of them. Identifiers pass
 * through a per-call identity cache before SyntaxTree::intern, and `arguments` nodes are flattened
 * so each parameter carries its default as a child.
 */
#include "python/notebook_ast_converter.h"

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <utility>

#include "python/py_ref.h"

namespace vireo::python {
namespace {

using notebook_analysis::ExprContext;
using notebook_analysis::Field;
using notebook_analysis::kNoName;
using notebook_analysis::NameId;
using notebook_analysis::NodeIndex;
using notebook_analysis::NodeKind;
using notebook_analysis::SyntaxTree;

// How one field of an `ast` node is copied.
enum class Shape : std::uint8_t {
  Child,      // a node, None, or a list of nodes (None entries, as in Dict.keys, are skipped)
  Name,       // an identifier (or None) kept as the node's `name`
  Alias,      // an identifier (or None) kept as the node's `alias`
  NameList,   // a list of identifiers, kept as Identifier children
  Context,    // Load / Store / Del
};

struct FieldSpec {
  const char* key;
  Field field;
  Shape shape;
};

// The largest field count in kKinds (FunctionDef, AsyncFunctionDef and ClassDef use six); spec()
// checks it at compile time.
constexpr std::size_t kMaxFields = 6;

// One table row. The first `field_count` entries of `fields` are used, in `ast` field order; the
// rest stay value-initialised.
struct KindSpec {
  const char* type_name;
  NodeKind kind;
  std::array<FieldSpec, kMaxFields> fields;
  std::size_t field_count;
};

// A kind without fields, such as Pass or Constant, gets field_count 0 and is opened and closed at
// once by convert_node.
template <typename... Fields>
constexpr KindSpec spec(const char* type_name, NodeKind kind, Fields... fields) {
  static_assert(sizeof...(Fields) <= kMaxFields);
  return KindSpec{type_name, kind, {fields...}, sizeof...(Fields)};
}

constexpr FieldSpec child(const char* key, Field field) { return {key, field, Shape::Child}; }
// Name and Alias entries are never children, so convert_node ignores their Field and root fills
// the slot.
constexpr FieldSpec name(const char* key) { return {key, Field::root, Shape::Name}; }

// Every node type of the 3.13 grammar, with the fields the analysis needs in `ast` field order.
// Fields left out carry nothing the analysis reads (operators, constants' values, type comments,
// import levels, attribute and keyword names). `arguments` and `arg` are handled in code so each
// parameter's default value becomes its child.
constexpr KindSpec kKinds[] = {
    spec("Module", NodeKind::Module, child("body", Field::body)),
    spec("Expression", NodeKind::Expression, child("body", Field::body)),
    spec("FunctionDef", NodeKind::FunctionDef, name("name"), child("args", Field::args), child("body", Field::body),
         child("decorator_list", Field::decorator_list), child("returns", Field::returns),
         child("type_params", Field::type_params)),
    spec("AsyncFunctionDef", NodeKind::AsyncFunctionDef, name("name"), child("args", Field::args),
         child("body", Field::body), child("decorator_list", Field::decorator_list),
         child("returns", Field::returns), child("type_params", Field::type_params)),
    spec("ClassDef", NodeKind::ClassDef, name("name"), child("bases", Field::bases),
         child("keywords", Field::keywords), child("body", Field::body),
         child("decorator_list", Field::decorator_list), child("type_params", Field::type_params)),
    spec("Return", NodeKind::Return, child("value", Field::value)),
    spec("Delete", NodeKind::Delete, child("targets", Field::targets)),
    spec("Assign", NodeKind::Assign, child("targets", Field::targets), child("value", Field::value)),
    spec("TypeAlias", NodeKind::TypeAlias, child("name", Field::name), child("type_params", Field::type_params),
         child("value", Field::value)),
    spec("AugAssign", NodeKind::AugAssign, child("target", Field::target), child("value", Field::value)),
    spec("AnnAssign", NodeKind::AnnAssign, child("target", Field::target), child("annotation", Field::annotation),
         child("value", Field::value)),
    spec("For", NodeKind::For, child("target", Field::target), child("iter", Field::iter), child("body", Field::body),
         child("orelse", Field::orelse)),
    spec("AsyncFor", NodeKind::AsyncFor, child("target", Field::target), child("iter", Field::iter),
         child("body", Field::body), child("orelse", Field::orelse)),
    spec("While", NodeKind::While, child("test", Field::test), child("body", Field::body),
         child("orelse", Field::orelse)),
    spec("If", NodeKind::If, child("test", Field::test), child("body", Field::body), child("orelse", Field::orelse)),
    spec("With", NodeKind::With, child("items", Field::items), child("body", Field::body)),
    spec("AsyncWith", NodeKind::AsyncWith, child("items", Field::items), child("body", Field::body)),
    spec("Match", NodeKind::Match, child("subject", Field::subject), child("cases", Field::cases)),
    spec("Raise", NodeKind::Raise, child("exc", Field::exc), child("cause", Field::cause)),
    spec("Try", NodeKind::Try, child("body", Field::body), child("handlers", Field::handlers),
         child("orelse", Field::orelse), child("finalbody", Field::finalbody)),
    spec("TryStar", NodeKind::TryStar, child("body", Field::body), child("handlers", Field::handlers),
         child("orelse", Field::orelse), child("finalbody", Field::finalbody)),
    spec("Assert", NodeKind::Assert, child("test", Field::test), child("msg", Field::msg)),
    spec("Import", NodeKind::Import, child("names", Field::names)),
    spec("ImportFrom", NodeKind::ImportFrom, child("names", Field::names)),
    spec("Global", NodeKind::Global, FieldSpec{"names", Field::names, Shape::NameList}),
    spec("Nonlocal", NodeKind::Nonlocal, FieldSpec{"names", Field::names, Shape::NameList}),
    spec("Expr", NodeKind::Expr, child("value", Field::value)),
    spec("Pass", NodeKind::Pass),
    spec("Break", NodeKind::Break),
    spec("Continue", NodeKind::Continue),
    spec("BoolOp", NodeKind::BoolOp, child("values", Field::values)),
    spec("NamedExpr", NodeKind::NamedExpr, child("target", Field::target), child("value", Field::value)),
    spec("BinOp", NodeKind::BinOp, child("left", Field::left), child("right", Field::right)),
    spec("UnaryOp", NodeKind::UnaryOp, child("operand", Field::operand)),
    spec("Lambda", NodeKind::Lambda, child("args", Field::args), child("body", Field::body)),
    spec("IfExp", NodeKind::IfExp, child("test", Field::test), child("body", Field::body),
         child("orelse", Field::orelse)),
    spec("Dict", NodeKind::Dict, child("keys", Field::keys), child("values", Field::values)),
    spec("Set", NodeKind::Set, child("elts", Field::elts)),
    spec("ListComp", NodeKind::ListComp, child("elt", Field::elt), child("generators", Field::generators)),
    spec("SetComp", NodeKind::SetComp, child("elt", Field::elt), child("generators", Field::generators)),
    spec("DictComp", NodeKind::DictComp, child("key", Field::key), child("value", Field::value),
         child("generators", Field::generators)),
    spec("GeneratorExp", NodeKind::GeneratorExp, child("elt", Field::elt), child("generators", Field::generators)),
    spec("Await", NodeKind::Await, child("value", Field::value)),
    spec("Yield", NodeKind::Yield, child("value", Field::value)),
    spec("YieldFrom", NodeKind::YieldFrom, child("value", Field::value)),
    spec("Compare", NodeKind::Compare, child("left", Field::left), child("comparators", Field::comparators)),
    spec("Call", NodeKind::Call, child("func", Field::func), child("args", Field::args),
         child("keywords", Field::keywords)),
    spec("FormattedValue", NodeKind::FormattedValue, child("value", Field::value),
         child("format_spec", Field::format_spec)),
    spec("JoinedStr", NodeKind::JoinedStr, child("values", Field::values)),
    spec("Constant", NodeKind::Constant),
    spec("Attribute", NodeKind::Attribute, child("value", Field::value)),
    spec("Subscript", NodeKind::Subscript, child("value", Field::value), child("slice", Field::slice)),
    spec("Starred", NodeKind::Starred, child("value", Field::value)),
    spec("Name", NodeKind::Name, name("id"), FieldSpec{"ctx", Field::root, Shape::Context}),
    spec("List", NodeKind::List, child("elts", Field::elts)),
    spec("Tuple", NodeKind::Tuple, child("elts", Field::elts)),
    spec("Slice", NodeKind::Slice, child("lower", Field::lower), child("upper", Field::upper),
         child("step", Field::step)),
    spec("comprehension", NodeKind::Comprehension, child("target", Field::target), child("iter", Field::iter),
         child("ifs", Field::ifs)),
    spec("ExceptHandler", NodeKind::ExceptHandler, child("type", Field::type), name("name"),
         child("body", Field::body)),
    spec("arguments", NodeKind::Arguments),
    spec("arg", NodeKind::Arg),
    spec("keyword", NodeKind::Keyword, child("value", Field::value)),
    spec("alias", NodeKind::Alias, name("name"), FieldSpec{"asname", Field::root, Shape::Alias}),
    spec("withitem", NodeKind::WithItem, child("context_expr", Field::context_expr),
         child("optional_vars", Field::optional_vars)),
    spec("match_case", NodeKind::MatchCase, child("pattern", Field::pattern), child("guard", Field::guard),
         child("body", Field::body)),
    spec("MatchValue", NodeKind::MatchValue, child("value", Field::value)),
    spec("MatchSingleton", NodeKind::MatchSingleton),
    spec("MatchSequence", NodeKind::MatchSequence, child("patterns", Field::patterns)),
    spec("MatchMapping", NodeKind::MatchMapping, child("keys", Field::keys), child("patterns", Field::patterns),
         name("rest")),
    spec("MatchClass", NodeKind::MatchClass, child("cls", Field::cls), child("patterns", Field::patterns),
         child("kwd_patterns", Field::kwd_patterns)),
    spec("MatchStar", NodeKind::MatchStar, name("name")),
    spec("MatchAs", NodeKind::MatchAs, child("pattern", Field::pattern), name("name")),
    spec("MatchOr", NodeKind::MatchOr, child("patterns", Field::patterns)),
    spec("TypeVar", NodeKind::TypeVar, name("name"), child("bound", Field::bound),
         child("default_value", Field::default_value)),
    spec("ParamSpec", NodeKind::ParamSpec, name("name"), child("default_value", Field::default_value)),
    spec("TypeVarTuple", NodeKind::TypeVarTuple, name("name"), child("default_value", Field::default_value)),
};

// A FieldSpec with its key interned as a str, so each dictionary lookup reuses the same key
// object.
struct ResolvedField {
  PyObject* key;  // interned, immortal for our purposes (kept for the process lifetime)
  Field field;
  Shape shape;
};

// A default entry has a null `type`, which marks a free slot in AstTypes::table.
struct ResolvedKind {
  PyTypeObject* type = nullptr;
  NodeKind kind = NodeKind::Module;
  std::size_t field_count = 0;
  std::array<ResolvedField, kMaxFields> fields{};
};

}  // namespace

// The `_ast` node types with their interned field keys, resolved once per process under the GIL
// and never freed (the module frame refuses sub-interpreters, so one interpreter owns them).
struct NotebookAstConverter::AstTypes {
  static constexpr std::size_t kTableSize = 256;  // power of two, > 2x the number of kinds
  // An open-addressing table keyed by the node type's address; kKinds rows land where slot_of and
  // forward probing put them.
  std::array<ResolvedKind, kTableSize> table{};
  // These are compared by exact type: Store and Del set a Name's context, and `arg` is checked
  // before each parameter is converted.
  PyTypeObject* store = nullptr;
  PyTypeObject* del = nullptr;
  PyTypeObject* arg = nullptr;
  struct {
    // These are interned field names of `arguments` and `arg`. Those two rows in kKinds list no
    // fields, so convert_arguments and convert_arg read these keys instead.
    PyObject *posonlyargs, *args, *vararg, *kwonlyargs, *kw_defaults, *kwarg, *defaults, *arg, *annotation;
  } keys{};

  // Drops the four low address bits, spreads the rest with one multiply and keeps the top eight
  // bits as one of the 256 slot indexes.
  static std::size_t slot_of(const PyTypeObject* type) {
    auto bits = reinterpret_cast<std::uintptr_t>(type);
    return static_cast<std::size_t>((bits >> 4) * 0x9E3779B97F4A7C15ull >> 56) & (kTableSize - 1);
  }
  // Probes forward from the hashed slot until it finds the type or a free slot. kKinds has fewer
  // than 128 rows, so a free slot always exists and an unknown type returns null.
  [[nodiscard]] const ResolvedKind* find(const PyTypeObject* type) const {
    for (std::size_t slot = slot_of(type);; slot = (slot + 1) & (kTableSize - 1)) {
      if (table[slot].type == type) return &table[slot];
      if (table[slot].type == nullptr) return nullptr;
    }
  }
};

namespace {

using AstTypes = NotebookAstConverter::AstTypes;

// Returns a new reference that is never released, matching the process-long life of the AstTypes
// that stores it.
PyObject* intern_key(const char* text) { return PyUnicode_InternFromString(text); }

// A missing attribute leaves the AttributeError from the lookup set; a non-type sets SystemError.
PyTypeObject* type_attribute(PyObject* module, const char* name) {
  PyObject* type = PyObject_GetAttrString(module, name);  // reference kept for the process lifetime
  if (type == nullptr) return nullptr;
  if (!PyType_Check(type)) {
    PyErr_Format(PyExc_SystemError, "_ast.%s is not a type", name);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

// On any failure this returns null with the Python error set and leaves `loaded` null, so the next
// call starts again from the beginning.
const AstTypes* load_ast_types() {
  static AstTypes* loaded = nullptr;  // guarded by the GIL
  if (loaded != nullptr) return loaded;
  PyRef module = PyRef::steal(PyImport_ImportModule("_ast"));
  if (!module) return nullptr;
  auto types = std::make_unique<AstTypes>();
  for (const KindSpec& kind : kKinds) {
    PyTypeObject* type = type_attribute(module.get(), kind.type_name);
    if (type == nullptr) return nullptr;
    ResolvedKind resolved{type, kind.kind, kind.field_count, {}};
    for (std::size_t i = 0; i < kind.field_count; ++i) {
      PyObject* key = intern_key(kind.fields[i].key);
      if (key == nullptr) return nullptr;
      resolved.fields[i] = ResolvedField{key, kind.fields[i].field, kind.fields[i].shape};
    }
    // Probes forward to the first free slot, the same path find() later follows for this type.
    std::size_t slot = AstTypes::slot_of(type);
    while (types->table[slot].type != nullptr) slot = (slot + 1) & (AstTypes::kTableSize - 1);
    types->table[slot] = resolved;
  }
  // Store and Del have no rows, and `arg` is fetched again so its exact type can be compared
  // directly in convert_arg.
  if (!(types->store = type_attribute(module.get(), "Store")) || !(types->del = type_attribute(module.get(), "Del")) ||
      !(types->arg = type_attribute(module.get(), "arg"))) {
    return nullptr;
  }
  auto& keys = types->keys;
  for (auto [slot, text] : {std::pair{&keys.posonlyargs, "posonlyargs"}, std::pair{&keys.args, "args"},
                            std::pair{&keys.vararg, "vararg"}, std::pair{&keys.kwonlyargs, "kwonlyargs"},
                            std::pair{&keys.kw_defaults, "kw_defaults"}, std::pair{&keys.kwarg, "kwarg"},
                            std::pair{&keys.defaults, "defaults"}, std::pair{&keys.arg, "arg"},
                            std::pair{&keys.annotation, "annotation"}}) {
    if ((*slot = intern_key(text)) == nullptr) return nullptr;
  }
  // Stored only after every lookup has succeeded, so no caller ever sees a half-filled table.
  loaded = types.release();
  return loaded;
}

// The instance dictionary that holds an `ast` node's fields (borrowed: the node keeps it alive).
PyObject* fields_of(PyObject* node) {
  // The new reference is dropped at once: the node's own reference keeps the dictionary alive.
  return PyRef::steal(PyObject_GenericGetDict(node, nullptr)).get();
}

// A field's value, borrowed; None when the field is absent; null with a Python error on failure.
PyObject* field_value(PyObject* dict, PyObject* key) {
  // PyDict_GetItemWithError returns null both for a missing key (no error) and for a failed lookup
  // (error set); PyErr_Occurred tells the two apart.
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value != nullptr) return value;
  return PyErr_Occurred() ? nullptr : Py_None;
}

// A non-list or an index past the end reads as None, which convert_arguments treats as no default.
PyObject* list_item_or_none(PyObject* list, Py_ssize_t index) {
  return PyList_Check(list) && index < PyList_GET_SIZE(list) ? PyList_GET_ITEM(list, index) : Py_None;
}

// None or any other non-list counts as an empty list, so loops over optional list fields simply do
// nothing.
Py_ssize_t list_size(PyObject* value) { return PyList_Check(value) ? PyList_GET_SIZE(value) : 0; }

}  // namespace

// Empties the cache in constant time: slots stamped with an older generation read as free to
// slot_of, find and insert.
void NotebookAstConverter::IdentityCache::reset() {
  used_ = 0;
  if (++generation_ == 0) {  // wrapped: stale generations could match again, so wipe
    for (Slot& slot : slots_) slot = Slot{};
    generation_ = 1;
  }
}

// The mask requires slots_.size() to be a power of two. It probes until it reaches `key` or a slot
// not of the current generation, giving the hit for find or the place insert writes. Keys compare
// by identity only, so equal strings that are distinct objects take two slots.
std::size_t NotebookAstConverter::IdentityCache::slot_of(PyObject* key) const {
  auto bits = reinterpret_cast<std::uintptr_t>(key);
  std::size_t mask = slots_.size() - 1;
  std::size_t slot = static_cast<std::size_t>((bits >> 4) * 0x9E3779B97F4A7C15ull >> 32) & mask;
  while (slots_[slot].generation == generation_ && slots_[slot].key != key) slot = (slot + 1) & mask;
  return slot;
}

// Returns kNoName on a miss, which intern() reads as not cached.
NameId NotebookAstConverter::IdentityCache::find(PyObject* key) const {
  const Slot& slot = slots_[slot_of(key)];
  return slot.generation == generation_ ? slot.id : kNoName;
}

// Grows before more than half the slots are in use. With 16 slots and 8 used, the ninth insert
// first doubles the table to 32, so probing always meets a free slot. Re-inserting a live key
// overwrites it without counting it twice.
void NotebookAstConverter::IdentityCache::insert(PyObject* key, NameId id) {
  if ((used_ + 1) * 2 > slots_.size()) grow();
  Slot& slot = slots_[slot_of(key)];
  if (slot.generation != generation_) ++used_;
  slot = Slot{key, id, generation_};
}

// The live generation is saved because the doubled table restarts at generation 1 with fresh
// Slot{} entries that read as free. At most half the old slots were live, so the re-inserts never
// trigger another grow.
void NotebookAstConverter::IdentityCache::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.size() * 2, Slot{});
  std::uint32_t live = generation_;
  generation_ = 1;
  used_ = 0;
  for (const Slot& slot : old) {
    if (slot.generation == live) insert(slot.key, slot.id);
  }
}

// Clears `tree` first. On failure it returns false with a Python error set, and `tree` then holds
// only the nodes opened so far. After the first success, load_ast_types just returns the cached
// table.
bool NotebookAstConverter::convert(PyObject* root, SyntaxTree& tree) {
  tree.clear();
  types_ = load_ast_types();
  if (types_ == nullptr) return false;
  identifiers_.reset();
  stack_.clear();
  // Each Close item carries the index tree.open returned, so closes pair with opens in stack
  // order.
  stack_.push_back(Item{Op::Convert, Field::root, 0, root, nullptr});
  while (!stack_.empty()) {
    // Copied out before pop_back because handling the item pushes onto stack_, which may
    // reallocate.
    Item item = stack_.back();
    stack_.pop_back();
    switch (item.op) {
      case Op::Close:
        tree.close(item.node);
        break;
      case Op::Convert:
        if (!convert_node(item.object, item.field, tree)) return false;
        break;
      case Op::ConvertArg:
        if (!convert_arg(item, tree)) return false;
        break;
    }
  }
  return true;
}

// Checks the identity cache first, so a str object that recurs is encoded and interned once per
// convert call. Only on a miss is the type checked and the text converted to UTF-8, which fails
// with an error for a str holding lone surrogates.
bool NotebookAstConverter::intern(PyObject* identifier, SyntaxTree& tree, NameId& id) {
  id = identifiers_.find(identifier);
  if (id != kNoName) return true;
  if (!PyUnicode_Check(identifier)) {
    PyErr_Format(PyExc_SystemError, "syntax tree identifier is a '%s', not a str", Py_TYPE(identifier)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(identifier, &size);
  if (text == nullptr) return false;
  id = tree.intern(std::string_view(text, static_cast<std::size_t>(size)));
  identifiers_.insert(identifier, id);
  return true;
}

// Pushes in reverse so items pop in list order: targets [a, b] push b, then a, and a converts
// first. A None field adds nothing, and a None entry such as the key of a Dict `**` entry is
// skipped.
void NotebookAstConverter::push_children(PyObject* value, Field field) {
  if (value == Py_None) return;
  if (PyList_Check(value)) {
    for (Py_ssize_t i = PyList_GET_SIZE(value); i > 0; --i) {
      PyObject* item = PyList_GET_ITEM(value, i - 1);
      if (item != Py_None) stack_.push_back(Item{Op::Convert, field, 0, item, nullptr});
    }
    return;
  }
  stack_.push_back(Item{Op::Convert, field, 0, value, nullptr});
}

// Lookup is by exact type, so a subclass of an `ast` node type is also refused with SystemError.
bool NotebookAstConverter::convert_node(PyObject* object, Field field, SyntaxTree& tree) {
  const AstTypes* types = types_;
  const ResolvedKind* kind = types->find(Py_TYPE(object));
  if (kind == nullptr) {
    PyErr_Format(PyExc_SystemError, "unexpected syntax tree node of type '%s'", Py_TYPE(object)->tp_name);
    return false;
  }
  // Fails with the error set if the node has no instance dictionary.
  PyObject* dict = fields_of(object);
  if (dict == nullptr) return false;
  // `arguments` takes its own path, which flattens parameters and their defaults.
  if (kind->kind == NodeKind::Arguments) return convert_arguments(dict, field, tree);

  NameId name = kNoName;
  NameId alias = kNoName;
  ExprContext context = ExprContext::Load;
  bool has_children = false;
  // This first pass reads only name, alias and context, which tree.open needs. Child fields are
  // only noted here and read after the node is open.
  for (std::size_t i = 0; i < kind->field_count; ++i) {
    const ResolvedField& spec = kind->fields[i];
    if (spec.shape == Shape::Child || spec.shape == Shape::NameList) {
      has_children = true;
      continue;
    }
    PyObject* value = field_value(dict, spec.key);
    if (value == nullptr) return false;
    if (spec.shape == Shape::Context) {
      // A Load context, or any other type, keeps the Load default.
      if (Py_TYPE(value) == types->store) context = ExprContext::Store;
      if (Py_TYPE(value) == types->del) context = ExprContext::Del;
    } else if (value != Py_None) {
      // A None identifier, as in `alias.asname` without `as`, leaves the id at kNoName.
      if (!intern(value, tree, spec.shape == Shape::Alias ? alias : name)) return false;
    }
  }
  NodeIndex index = tree.open(kind->kind, field, context, name, alias);
  // A node with no child fields opens and closes at once, without a Close item on the stack.
  if (!has_children) {
    tree.close(index);
    return true;
  }
  // The Close item sits below every child, so the node closes only after all of them are
  // converted.
  stack_.push_back(Item{Op::Close, field, index, nullptr, nullptr});
  // Fields are visited last to first, and push_children reverses each list too, so children pop in
  // `ast` field order.
  for (std::size_t i = kind->field_count; i > 0; --i) {
    const ResolvedField& spec = kind->fields[i - 1];
    if (spec.shape != Shape::Child && spec.shape != Shape::NameList) continue;
    PyObject* value = field_value(dict, spec.key);
    if (value == nullptr) return false;
    if (spec.shape == Shape::Child) {
      push_children(value, spec.field);
      continue;
    }
    // Identifier lists (global / nonlocal) are the node's only children: emit them right away.
    for (Py_ssize_t k = 0; k < list_size(value); ++k) {
      NameId id = kNoName;
      if (!intern(PyList_GET_ITEM(value, k), tree, id)) return false;
      // Added while the node is open and before its Close item pops, so these leaves become its
      // children.
      tree.leaf(NodeKind::Identifier, spec.field, ExprContext::Load, id);
    }
  }
  return true;
}

bool NotebookAstConverter::convert_arguments(PyObject* dict, Field field, SyntaxTree& tree) {
  const auto& keys = types_->keys;
  // All seven fields are read before anything is pushed, so a failed lookup returns before the
  // tree or stack changes.
  PyObject* values[7];
  PyObject* const field_keys[7] = {keys.posonlyargs, keys.args,  keys.vararg,  keys.kwonlyargs,
                                   keys.kw_defaults, keys.kwarg, keys.defaults};
  for (std::size_t i = 0; i < 7; ++i) {
    values[i] = field_value(dict, field_keys[i]);
    if (values[i] == nullptr) return false;
  }
  auto [posonly, args, vararg, kwonly, kw_defaults, kwarg, defaults] = values;

  // Python keeps defaults apart: `defaults` belong to the last positional parameters and
  // `kw_defaults` (None for "no default") align with the keyword-only ones.
  parameters_.clear();
  // For `def f(a, b=1, /, c=2, *d, e, f=3, **g)`, posonlyargs [a, b], args [c] and defaults [1, 2]
  // give positional 3.
  Py_ssize_t positional = list_size(posonly) + list_size(args);
  // In that example, first_with_default is 1: a gets no default, b gets 1 and c gets 2.
  // kw_defaults [None, 3] give e none and f 3.
  Py_ssize_t first_with_default = positional - list_size(defaults);
  Py_ssize_t position = 0;
  for (auto [list, group] : {std::pair{posonly, Field::posonlyargs}, std::pair{args, Field::args}}) {
    for (Py_ssize_t i = 0; i < list_size(list); ++i, ++position) {
      PyObject* default_value =
          position >= first_with_default ? list_item_or_none(defaults, position - first_with_default) : Py_None;
      // These pointers are borrowed from the node's lists and used only within this convert call.
      parameters_.push_back(Parameter{PyList_GET_ITEM(list, i), default_value, group});
    }
  }
  // vararg and kwarg are single `arg` nodes or None, and they never get a default.
  if (vararg != Py_None) parameters_.push_back(Parameter{vararg, Py_None, Field::vararg});
  for (Py_ssize_t i = 0; i < list_size(kwonly); ++i) {
    parameters_.push_back(Parameter{PyList_GET_ITEM(kwonly, i), list_item_or_none(kw_defaults, i), Field::kwonlyargs});
  }
  if (kwarg != Py_None) parameters_.push_back(Parameter{kwarg, Py_None, Field::kwarg});

  // The Arguments node gets the default context and no name. Its children are the flattened
  // parameters, each tagged with its group field.
  NodeIndex index = tree.open(NodeKind::Arguments, field);
  stack_.push_back(Item{Op::Close, field, index, nullptr, nullptr});
  // Pushed in reverse so parameters convert in declaration order. A None default becomes a null
  // `extra`, which tells convert_arg to add no default child.
  for (std::size_t k = parameters_.size(); k > 0; --k) {
    const Parameter& parameter = parameters_[k - 1];
    PyObject* default_value = parameter.default_value == Py_None ? nullptr : parameter.default_value;
    stack_.push_back(Item{Op::ConvertArg, parameter.group, 0, parameter.arg, default_value});
  }
  return true;
}

// Turns one parameter into an Arg node under its group field, named by the parameter's `arg`
// field. Its annotation and default are pushed above its Close item.
bool NotebookAstConverter::convert_arg(const Item& item, SyntaxTree& tree) {
  const AstTypes* types = types_;
  // Parameter lists must hold exact `arg` nodes; anything else sets SystemError.
  if (Py_TYPE(item.object) != types->arg) {
    PyErr_Format(PyExc_SystemError, "unexpected parameter node of type '%s'", Py_TYPE(item.object)->tp_name);
    return false;
  }
  PyObject* dict = fields_of(item.object);
  if (dict == nullptr) return false;
  PyObject* name_object = field_value(dict, types->keys.arg);
  if (name_object == nullptr) return false;
  PyObject* annotation = field_value(dict, types->keys.annotation);
  if (annotation == nullptr) return false;
  NameId name = kNoName;
  if (name_object != Py_None && !intern(name_object, tree, name)) return false;
  NodeIndex index = tree.open(NodeKind::Arg, item.field, ExprContext::Load, name);
  stack_.push_back(Item{Op::Close, item.field, index, nullptr, nullptr});
  // The default is pushed before the annotation, so the annotation converts first and an Arg's
  // children come out as annotation, then default.
  if (item.extra != nullptr) stack_.push_back(Item{Op::Convert, Field::defaults, 0, item.extra, nullptr});
  if (annotation != Py_None) stack_.push_back(Item{Op::Convert, Field::annotation, 0, annotation, nullptr});
  return true;
}

}  // namespace vireo::python

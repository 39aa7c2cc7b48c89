// A front end for planner tests. A source is a list of whitespace-separated tokens, each one a
// module-level statement: "x" reads x, "=x" assigns x. "!text" makes the source fail to parse
// with description `text` at byte offset 3. Every parse is counted.
//
// Identifier classes: é (U+00E9) and α (U+03B1) are XID_Start; they, the middle dot (U+00B7) and
// the combining acute accent (U+0301) are XID_Continue.
#pragma once

#include <sstream>
#include <string>

#include "notebook_analysis/front_end.h"

namespace vireo::notebook_analysis::testing {

class FakeFrontEnd final : public PythonFrontEnd {
 public:
  std::expected<void, ParseError> parse(std::string_view source, ParseMode /*mode*/, SyntaxTree& tree) override {
    ++parses;
    tree.clear();
    if (source.starts_with("!")) return std::unexpected(ParseError{std::string(source.substr(1)), 3});
    NodeIndex root = tree.open(NodeKind::Module, Field::root);
    std::istringstream tokens{std::string(source)};
    for (std::string token; tokens >> token;) {
      bool binds = token.starts_with("=");
      NodeIndex statement = tree.open(binds ? NodeKind::Assign : NodeKind::Expr, Field::body);
      tree.leaf(NodeKind::Name, binds ? Field::targets : Field::value, binds ? ExprContext::Store : ExprContext::Load,
                tree.intern(binds ? token.substr(1) : token));
      if (binds) tree.leaf(NodeKind::Constant, Field::value);
      tree.close(statement);
    }
    tree.close(root);
    return {};
  }
  bool is_xid_start(char32_t c) const override { return c == 0xE9 || c == 0x3B1; }
  bool is_xid_continue(char32_t c) const override { return is_xid_start(c) || c == 0xB7 || c == 0x301; }

  int parses = 0;
};

}  // namespace vireo::notebook_analysis::testing

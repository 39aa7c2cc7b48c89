/*
 * Appends nodes to a SyntaxTree in pre-order and interns identifier texts into dense ids that
 * index `names_`; `clear()` resets all three containers together.
 */
#include "notebook_analysis/syntax_tree.h"

namespace vireo::notebook_analysis {

NodeIndex SyntaxTree::open(NodeKind kind, Field field, ExprContext context, NameId name, NameId alias) {
  auto index = static_cast<NodeIndex>(nodes_.size());
  // `end` starts as index + 1, so a node never closed covers only itself; `close()` later widens
  // it to the current size.
  nodes_.push_back(Node{kind, field, context, index + 1, name, alias});
  return index;
}

NodeIndex SyntaxTree::leaf(NodeKind kind, Field field, ExprContext context, NameId name, NameId alias) {
  return open(kind, field, context, name, alias);  // `end` already points past the node itself
}

NameId SyntaxTree::intern(std::string_view text) {
  if (auto found = index_.find(text); found != index_.end()) return found->second;
  auto id = static_cast<NameId>(names_.size());
  auto [entry, inserted] = index_.emplace(std::string(text), id);
  // The pointer targets the map's own key, whose address stays fixed while the map rehashes; the
  // new id equals this position in `names_`.
  names_.push_back(&entry->first);
  return id;
}

std::optional<NameId> SyntaxTree::find_name(std::string_view text) const {
  if (auto found = index_.find(text); found != index_.end()) return found->second;
  return std::nullopt;
}

void SyntaxTree::clear() {
  nodes_.clear();
  index_.clear();
  names_.clear();
}

}  // namespace vireo::notebook_analysis

/*
 * Tracks the names one Python scope binds and reads, plus a stack of comprehension scopes whose
 * set buffers are reused. Reads are filtered as they arrive. finish then removes global and
 * nonlocal names from the bindings and, outside class bodies, bound names from the requirements.
 * It also moves still-required global names into global_requirements.
 */
#include "notebook_analysis/module_name_analyzer.h"

namespace vireo::notebook_analysis {

void ModuleNameAnalyzer::reset(bool is_class_body, NameId class_cell) {
  // Only the in-use comprehension sets need clearing; pop already clears the ones above the depth.
  for (std::size_t i = 0; i < scope_depth_; ++i) scopes_[i].clear();
  scope_depth_ = 0;
  bound_.clear();
  required_.clear();
  globals_.clear();
  nonlocals_.clear();
  global_requirements_.clear();
  deferred_.clear();
  class_cell_ = class_cell;
  is_class_body_ = is_class_body;
}

bool ModuleNameAnalyzer::in_comprehension_scope(NameId name) const {
  for (std::size_t i = scope_depth_; i > 0; --i) {
    if (scopes_[i - 1].contains(name)) return true;
  }
  return false;
}

void ModuleNameAnalyzer::require(NameId name) {
  if (scope_depth_ > 0) {
    // Inside a comprehension only its own targets shadow; a class body's bindings are invisible.
    if (in_comprehension_scope(name)) return;
  } else if (is_class_body_ && bound_.contains(name)) {
    return;  // bound earlier in the class body
  }
  required_.insert(name);
}

void ModuleNameAnalyzer::push_comprehension_scope() {
  if (scope_depth_ == scopes_.size()) scopes_.emplace_back();
  scopes_[scope_depth_++].clear();
}

void ModuleNameAnalyzer::pop_comprehension_scope() {
  if (scope_depth_ > 0) scopes_[--scope_depth_].clear();
}

void ModuleNameAnalyzer::add_comprehension_target(NameId name) {
  if (scope_depth_ > 0) scopes_[scope_depth_ - 1].insert(name);
}

void ModuleNameAnalyzer::include_child(ModuleNameAnalyzer& child) {
  child.finish();
  for (NameId name : child.required_.items()) {
    if (is_class_body_) {
      // Nested functions do not see class-level bindings: resolve these past the class.
      if (!in_comprehension_scope(name)) deferred_.insert(name);
    } else {
      require(name);
    }
  }
  global_requirements_.insert_all(child.global_requirements_);
}

void ModuleNameAnalyzer::finish() {
  bound_.erase_all(globals_);
  bound_.erase_all(nonlocals_);
  if (!is_class_body_) required_.erase_all(bound_);
  // A method's read of __class__ is satisfied by the class itself, so the class does not pass it
  // outward.
  if (is_class_body_ && class_cell_ != kNoName) deferred_.erase(class_cell_);
  required_.insert_all(deferred_);
  // A required name declared global is resolved at module level, so it moves to
  // global_requirements, which parents merge without filtering.
  for (NameId name : globals_.items()) {
    if (required_.contains(name)) {
      required_.erase(name);
      global_requirements_.insert(name);
    }
  }
}

}  // namespace vireo::notebook_analysis

/*
 * Memoizes parse-and-analyze results per source text, with separate caches for module and
 * expression mode, so each distinct text is parsed at most once per mode.
 */
#include "notebook_analysis/source_analyzer.h"

namespace vireo::notebook_analysis {

const AnalysisResult& SourceAnalyzer::analyze_python(std::string_view source, ParseMode mode) {
  ResultMap& results = mode == ParseMode::Module ? module_results_ : expression_results_;
  if (auto found = results.find(source); found != results.end()) return found->second;
  ++parse_count_;
  AnalysisResult result = [&]() -> AnalysisResult {
    auto parsed = front_end_.parse(source, mode, tree_);
    if (!parsed) return std::unexpected(syntax_error_text(parsed.error()));
    return names_.analyze(tree_);
  }();
  // Failed parses are stored too, so they are never reparsed.
  return results.emplace(std::string(source), std::move(result)).first->second;
}

}  // namespace vireo::notebook_analysis

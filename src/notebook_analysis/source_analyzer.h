// SourceAnalyzer: `analyze_python` — parse one piece of source with the platform's front end and
// analyze its names — with every result remembered for the analyzer's lifetime, so planning the
// same cells again, or a text that several cells share, parses nothing twice.
//
// Not thread-safe. The front end must outlive the analyzer.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "notebook_analysis/front_end.h"
#include "notebook_analysis/name_analysis.h"

namespace vireo::notebook_analysis {

// The names of a piece of source, or the "SyntaxError: ..." text of why it did not parse.
using AnalysisResult = std::expected<SourceNames, std::string>;

class SourceAnalyzer {
 public:
  explicit SourceAnalyzer(PythonFrontEnd& front_end) : front_end_(front_end) {}
  SourceAnalyzer(const SourceAnalyzer&) = delete;
  SourceAnalyzer& operator=(const SourceAnalyzer&) = delete;

  // The returned reference stays valid for the analyzer's lifetime.
  const AnalysisResult& analyze_python(std::string_view source, ParseMode mode);

  [[nodiscard]] const UnicodeIdentifierClasses& identifier_classes() const { return front_end_; }
  // How many sources were actually parsed (the rest were remembered results).
  [[nodiscard]] std::size_t parse_count() const { return parse_count_; }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  using ResultMap = std::unordered_map<std::string, AnalysisResult, TextHash, std::equal_to<>>;

  PythonFrontEnd& front_end_;
  SyntaxTree tree_;  // refilled for every parse
  TreeNameAnalyzer names_;
  ResultMap module_results_;
  ResultMap expression_results_;
  std::size_t parse_count_ = 0;
};

}  // namespace vireo::notebook_analysis

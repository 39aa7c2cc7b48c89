#include "notebook_analysis/source_dependencies.h"

#include <gtest/gtest.h>

#include "fake_front_end.h"

namespace vireo::notebook_analysis {
namespace {

constexpr std::string_view kMissingPrefix = "Notebook deployment cannot find source for: ";
constexpr std::string_view kMissingSuffix =
    ". Define these names in earlier cells, or pass runtime values as function arguments.";

std::string missing(std::string_view names) {
  return std::string(kMissingPrefix) + std::string(names) + std::string(kMissingSuffix);
}

struct Case {
  const char* what;
  std::vector<std::string> sources;  // in the fake front end's language: "=x" binds x, "x" reads it
  std::vector<std::size_t> expected;
  std::string error;  // expected error text instead, when not empty
};

TEST(SourceDependenciesTest, SelectsTheSourcesTheLastCellNeeds) {
  const Case cases[] = {
      {"no sources", {}, {}, ""},
      {"one self-contained cell", {"=x x"}, {0}, ""},
      {"only what the last cell needs", {"=os", "=x", "=y os", "y"}, {0, 2, 3}, ""},
      {"the latest earlier definition", {"=a", "=a", "=b a", "b"}, {1, 2, 3}, ""},
      {"names needed by selected cells pull in the latest definition",
       {"=a", "=f a", "=a", "f"},
       {0, 1, 2, 3},
       ""},
      {"a helper defined after its user is found through the last cell", {"=f helper", "=helper", "f"}, {0, 1, 2},
       ""},
      {"names nothing defines", {"=f z", "f"}, {}, missing("z")},
      {"unresolved names are listed in ascending order", {"zeta Alpha mid"}, {}, missing("Alpha, mid, zeta")},
      {"a cell that does not parse is ignored when not selected", {"!broken", "=x", "x"}, {1, 2}, ""},
      {"a cell that does not parse defines nothing, so only the anchor can select it", {"=x", "!broken", "x"},
       {0, 2}, ""},
      {"the last cell that does not parse fails the plan", {"=x", "!bad last"}, {}, "SyntaxError: bad last at byte offset 3"},
      {"definitions in the last cell satisfy names needed upstream", {"=f x", "=x f"}, {0, 1}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeFrontEnd front_end;
    SourceAnalyzer analyzer(front_end);
    auto result = notebook_source_dependencies(c.sources, analyzer);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// Chains where each cell needs the next or the previous one; every link is found, and no cell
// in between is selected for nothing.
TEST(SourceDependenciesTest, FollowsLongChainsInEitherDirection) {
  constexpr std::size_t kLinks = 10'000;
  auto link = [](std::size_t i) { return "v" + std::to_string(i); };
  std::vector<std::string> forward;   // v_i = f(v_{i-1}), read by the last cell
  std::vector<std::string> backward;  // v_i = f(v_{i+1}): each found only through the last cell
  std::vector<std::size_t> expected;
  for (std::size_t i = 0; i < kLinks; ++i) {
    forward.push_back("=" + link(i) + (i > 0 ? " " + link(i - 1) : ""));
    backward.push_back("=" + link(i) + (i + 1 < kLinks ? " " + link(i + 1) : ""));
    forward.push_back("=unused");
    backward.push_back("=unused");
    expected.push_back(2 * i);
  }
  forward.push_back(link(kLinks - 1));
  backward.push_back(link(0));
  expected.push_back(2 * kLinks);
  for (auto* sources : {&forward, &backward}) {
    testing::FakeFrontEnd front_end;
    SourceAnalyzer analyzer(front_end);
    auto result = notebook_source_dependencies(*sources, analyzer);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, expected);
  }
}

// Every source is parsed only once per call, even a text that several cells share.
TEST(SourceDependenciesTest, ParsesEachSourceOncePerCall) {
  testing::FakeFrontEnd front_end;
  SourceAnalyzer analyzer(front_end);
  std::vector<std::string> sources{"=a", "=f a", "=a", "=g f", "=f a", "g"};
  auto result = notebook_source_dependencies(sources, analyzer);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(front_end.parses, 4);  // "=f a" appears twice
}

}  // namespace
}  // namespace vireo::notebook_analysis

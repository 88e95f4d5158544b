/*
 * Checks CleanPath, which shortens a path by its text alone, and CleanUrlPath, which also makes
 * the result start with a slash and keeps a trailing one.
 */
#include "common/path_clean.h"

#include <gtest/gtest.h>

namespace kyr::common {
namespace {

TEST(CleanPath, LexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A ".." removes the name before it. With none left, it stays in a relative path but is dropped
  // at the root: "abc/def/../../.." gives "..", "/abc/def/../../.." gives "/". Names that merely
  // contain dots, such as "..a" or "...", are ordinary.
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../etc/passwd", "/etc/passwd"},
      {"a/../../b", "../b"},
      {"..a/b", "..a/b"},
      {"a/...", "a/..."},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "input " << c.in;
    // Cleaning is idempotent.
    EXPECT_EQ(CleanPath(CleanPath(c.in)), c.want) << "input " << c.in;
  }
}

TEST(CleanUrlPath, RootsAndKeepsTrailingSlash) {
  EXPECT_EQ(CleanUrlPath(""), "/");
  EXPECT_EQ(CleanUrlPath("a/b"), "/a/b");
  EXPECT_EQ(CleanUrlPath("/a//b/"), "/a/b/");
  EXPECT_EQ(CleanUrlPath("/a/./"), "/a/");
  // The root already ends in a slash, so no second one is added.
  EXPECT_EQ(CleanUrlPath("/a/../"), "/");
  // A rooted path cannot climb above "/", so both leading ".." vanish.
  EXPECT_EQ(CleanUrlPath("/../../x"), "/x");
  EXPECT_EQ(CleanUrlPath("/a/.."), "/");
}

}  // namespace
}  // namespace kyr::common

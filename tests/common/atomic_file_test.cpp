/*
 * Checks WriteFileAtomically on real files in a temporary directory: the content and mode it
 * leaves, how it treats symbolic links, and the errors it returns. Counting directory entries
 * after a success and after a failed rename shows that no helper file stays behind.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/file_facts.h"
#include "support/temp_dir.h"

namespace kyr::common {
namespace {

namespace fs = std::filesystem;

// Counts direct children only, so a directory with content counts as one.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(WriteFileAtomically, CreatesAndReplacesWithTheGivenMode) {
  test::TempDir dir;
  fs::path path = dir.Path() / "file.yaml";
  // This umask would cut 0644 down to 0600, so the mode check shows that the given mode wins. The
  // umask belongs to the whole process and is put back before an assertion can leave the test.
  mode_t umask_before = ::umask(077);
  auto created = WriteFileAtomically(path, "first", 0644);
  ::umask(umask_before);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(test::ReadText(path), "first");
  EXPECT_EQ(test::FileMode(path), 0644u);

  // Longer than the new content, so that a leftover tail would show.
  std::ofstream(path) << "an older and much longer content";
  auto replaced = WriteFileAtomically(path, "second", 0600);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().Text();
  EXPECT_EQ(test::ReadText(path), "second");
  EXPECT_EQ(test::FileMode(path), 0600u);
  EXPECT_EQ(entries(dir.Path()), 1u);
}

TEST(WriteFileAtomically, FollowsSymbolicLinks) {
  test::TempDir dir;
  fs::create_directories(dir.Path() / "real");
  std::ofstream(dir.Path() / "real" / "file") << "old";
  // A relative target is resolved from the directory of the link, not from the working directory.
  // The second link is absolute, and its target does not exist until the write creates it.
  fs::create_symlink("real/file", dir.Path() / "link");
  fs::create_symlink(dir.Path() / "real" / "new", dir.Path() / "dangling");

  ASSERT_TRUE(WriteFileAtomically(dir.Path() / "link", "via link", 0600).has_value());
  // Renaming over the link itself would turn it into a regular file and leave the target as it
  // was.
  EXPECT_TRUE(fs::is_symlink(dir.Path() / "link"));
  EXPECT_EQ(test::ReadText(dir.Path() / "real" / "file"), "via link");

  ASSERT_TRUE(WriteFileAtomically(dir.Path() / "dangling", "made", 0600).has_value());
  EXPECT_TRUE(fs::is_symlink(dir.Path() / "dangling"));
  EXPECT_EQ(test::ReadText(dir.Path() / "real" / "new"), "made");
}

TEST(WriteFileAtomically, FailuresNameThePathAndLeaveNothingBehind) {
  test::TempDir dir;
  fs::path missing = dir.Path() / "no" / "file";
  auto no_dir = WriteFileAtomically(missing, "x", 0600);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().Text(), "open " + missing.string() + ": no such file or directory");

  fs::path taken = dir.Path() / "taken";
  // A file cannot be renamed over a directory, so the failure comes only at the last step. The
  // error names the requested path, and the directory keeps its content.
  fs::create_directories(taken / "inside");
  auto over_dir = WriteFileAtomically(taken, "x", 0600);
  ASSERT_FALSE(over_dir.has_value());
  EXPECT_EQ(over_dir.error().Text(), "rename " + taken.string() + ": is a directory");
  EXPECT_TRUE(fs::is_directory(taken / "inside"));
  EXPECT_EQ(entries(dir.Path()), 1u);
}

}  // namespace
}  // namespace kyr::common

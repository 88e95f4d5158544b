/*
 * Exercises the replacement of an executable by a downloaded one, with two small shell scripts as
 * the old and new builds. Each UpdateTest case gets a fresh install directory holding the old
 * build, while the server offers the new one. RunUpdate names the executable, commit and platform
 * explicitly, so the running test binary is not the target. The tests then read the file back, and
 * after a refusal ExpectUntouched also looks for leftovers. The last test calls ApplyUpdate
 * directly, without a server.
 */
#include "console/update.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "console_fixture.h"
#include "support/file_facts.h"

namespace kyr::console {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next step reads it.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string sha256Hex(const std::string& content) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned char b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

const std::string kOldBuild = "#!/bin/sh\necho old build\n";
const std::string kNewBuild = "#!/bin/sh\necho new build\n";

class UpdateTest : public ConsoleServerTest {
 protected:
  void SetUp() override {
    // The new build is placed in the server's own directory, because the "binaries" entry below
    // refers to it by its bare file name.
    writeFile(Server().Dir() / "new-build", kNewBuild);
    install_dir_ = std::make_unique<test::TempDir>();
    executable_ = install_dir_->Path() / "keloway";
    writeFile(executable_, kOldBuild);
    fs::permissions(executable_, fs::perms(0755));
    // No checksums are listed here; the failure cases add them when they need a particular list.
    scenario_ = {{"version", {{"version", "0.9.0"}, {"git_sha", "newcommit"}}},
                 {"binaries", {{"keloway-linux-amd64", "new-build"}}}};
    Server().SetScenario(scenario_);
  }

  Result<void> RunUpdate(bool force, const std::string& commit = "oldcommit") {
    // A test may run the update twice, so text from the earlier run is cleared first.
    out_.str("");
    return Update(MakeClient(), out_, force, UpdateTarget{executable_, commit, "linux", "amd64"});
  }

  void ExpectUntouched() {
    EXPECT_EQ(test::ReadText(executable_), kOldBuild);
    // The executable must be the only entry in the directory, which also catches a leftover
    // .keloway.new or .keloway.old.
    EXPECT_EQ(std::distance(fs::directory_iterator(install_dir_->Path()), fs::directory_iterator()), 1)
        << "no stray files next to the executable";
  }

  std::unique_ptr<test::TempDir> install_dir_;
  fs::path executable_;
  nlohmann::json scenario_;
  std::ostringstream out_;
};

TEST_F(UpdateTest, ReplacesTheExecutableWhenTheChecksumMatches) {
  // The version number is lower than ours: only the commit decides.
  auto result = RunUpdate(false);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(test::ReadText(executable_), kNewBuild);
  EXPECT_EQ(fs::status(executable_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(install_dir_->Path() / ".keloway.new"));
  EXPECT_FALSE(fs::exists(install_dir_->Path() / ".keloway.old"));

  std::string out = out_.str();
  EXPECT_TRUE(out.starts_with("Updating the agent to the latest version...\nAgent updated successfully\nTimetaken: "))
      << out;
  EXPECT_TRUE(out.ends_with("s\n"));
}

TEST_F(UpdateTest, SameCommitIsLeftAloneUnlessForced) {
  const std::size_t sums_before = CountRequests("/binary/sha256sums.txt");
  ASSERT_TRUE(RunUpdate(false, "newcommit"));
  EXPECT_EQ(out_.str(), "You have the latest agent version\n");
  // An unchanged count shows that the update stopped after comparing commits, before it asked for
  // the checksums.
  EXPECT_EQ(CountRequests("/binary/sha256sums.txt"), sums_before);
  ExpectUntouched();

  ASSERT_TRUE(RunUpdate(true, "newcommit"));
  EXPECT_EQ(test::ReadText(executable_), kNewBuild);
}

TEST_F(UpdateTest, FailuresLeaveTheExecutableUntouched) {
  struct Case {
    const char* name;
    nlohmann::json change;
    std::string error;
  };
  const std::string wrong_digest = sha256Hex("something else");
  // The error page case lists the right checksum for the new build, so the body sent with status
  // 500 fails the comparison. The error therefore speaks of a wrong checksum, not of the status.
  const Case cases[] = {
      {"no version file",
       {{"responses", {{"GET /version.txt", {{"status", 404}, {"body", "gone"}}}}}},
       "unable to get latest version details, error:failed with status code. [status: 404 Not Found, statusCode: "
       "404, body: gone]"},
      {"checksum tool output",
       {{"checksumsText", sha256Hex(kNewBuild) + "  keloway-linux-amd64\n"}},
       "unable to get shasum details, error:"},
      {"no entry for this asset", {{"checksums", {{"keloway-windows-amd64", sha256Hex(kNewBuild)}}}},
       "unable to get shasum details"},
      {"digest not hexadecimal", {{"checksums", {{"keloway-linux-amd64", "xyz"}}}},
       "error on converting shasum hex to bytes, error:"},
      {"digest mismatch", {{"checksums", {{"keloway-linux-amd64", wrong_digest}}}},
       "error on updating client, error:Updated file has wrong checksum. Expected: " + wrong_digest +
           ", got: " + sha256Hex(kNewBuild)},
      {"download answers an error page",
       {{"checksums", {{"keloway-linux-amd64", sha256Hex(kNewBuild)}}},
        {"responses", {{"GET /binary/keloway-linux-amd64", {{"status", 500}, {"body", "<html>oops</html>"}}}}}},
       "error on updating client, error:Updated file has wrong checksum."},
  };
  for (const Case& c : cases) {
    nlohmann::json scenario = scenario_;
    // update() replaces whole top-level members, and each round starts from a fresh copy of
    // scenario_, so no case inherits the change of another.
    scenario.update(c.change);
    Server().SetScenario(scenario);
    auto result = RunUpdate(false);
    ASSERT_FALSE(result) << c.name;
    // This message is the start of the longer "unable to get shasum details, error:" one. A prefix
    // check would accept either, so the whole text is compared here.
    if (c.error == "unable to get shasum details") {
      EXPECT_EQ(result.error().Text(), c.error);
    } else {
      EXPECT_TRUE(result.error().Text().starts_with(c.error)) << c.name << ": " << result.error().Text();
    }
    ExpectUntouched();
  }
}

TEST_F(UpdateTest, UnreachableDownloadIsReported) {
  // doUpdate is called directly because Update would first fetch the version and checksums, which
  // MakeClient directs to the same base URL. The digest can be empty, since the download fails
  // before there is anything to compare.
  auto result = doUpdate(out_, "https://127.0.0.1:1/binary/keloway-linux-amd64", {}, executable_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Text().starts_with("error on getting latest version, error:Get \"https://127.0.0.1:1/"))
      << result.error().Text();
  ExpectUntouched();
}

TEST(ApplyUpdateTest, ReplacesAnExistingOldCopyAndKeepsTheExecutableOnFailure) {
  test::TempDir dir;
  fs::path exe = dir.Path() / "agent";
  writeFile(exe, "v1");
  // An old copy left by an earlier run must not block the replacement, and it has to be gone
  // afterwards.
  writeFile(dir.Path() / ".agent.old", "stale");
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest("v2", 2, digest, &len, EVP_sha256(), nullptr);
  // ApplyUpdate takes the 32 raw digest bytes, not their hexadecimal text.
  std::vector<unsigned char> good(digest, digest + 32);

  ASSERT_TRUE(ApplyUpdate("v2", good, exe));
  EXPECT_EQ(test::ReadText(exe), "v2");
  EXPECT_FALSE(fs::exists(dir.Path() / ".agent.old"));

  // The new file cannot be written where a directory holds its name.
  fs::create_directory(dir.Path() / ".agent.new");
  auto failed = ApplyUpdate("v2", good, exe);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("open ")) << failed.error().Text();
  EXPECT_EQ(test::ReadText(exe), "v2");
}

}  // namespace
}  // namespace kyr::console

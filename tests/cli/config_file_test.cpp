/*
 * Runs the config functions against real files below a temporary directory that HOME points to.
 * ResolveConfigLocation picks one path to read and one to write, LoadConfig fills an AgentAuth
 * from the first, and WriteConfigFile stores the struct at the second, so several tests hand the
 * result of one call to the next. DecodeConfig is also tried on plain strings. HOME, the signal
 * handler and the file size limit belong to the whole process, so guard objects put them back when
 * a scope ends.
 */
#include "cli/config_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/file_facts.h"
#include "support/temp_dir.h"

namespace kyr::cli {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement, before the code under test opens it.
  std::ofstream(path) << text;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string first, because setenv and unsetenv can invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value removes the variable, while "" sets it to an empty text. The tests need both
    // cases.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old_ means the variable did not exist before, so it is removed again rather than
    // left as an empty text.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept and the destructor uses it again, so the name must outlive the
  // object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

class ConfigFileTest : public testing::Test {
 protected:
  // The order of these members matters: home_env_ and dir_ read the path of home_, and destruction
  // in reverse order restores HOME before home_ goes.
  test::TempDir home_;
  ScopedEnv home_env_{"HOME", home_.Path().c_str()};
  fs::path dir_ = home_.Path() / ".keloway";
};

TEST_F(ConfigFileTest, DefaultLookupTakesTheFirstKnownExtensionAndWritesYaml) {
  auto none = ResolveConfigLocation("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->read_path);
  EXPECT_EQ(none->write_path, dir_ / ".keloway.yaml");

  // The files are added from the lowest rank to the highest and stay in place, so each new one
  // must win over those before it: bare name, then .yml, then .json.
  writeText(dir_ / ".keloway", "email: bare\n");
  EXPECT_EQ(ResolveConfigLocation("")->read_path, dir_ / ".keloway");
  writeText(dir_ / ".keloway.yml", "email: yml\n");
  EXPECT_EQ(ResolveConfigLocation("")->read_path, dir_ / ".keloway.yml");
  writeText(dir_ / ".keloway.json", "email: json\n");
  auto found = ResolveConfigLocation("");
  EXPECT_EQ(found->read_path, dir_ / ".keloway.json");
  // Reading from the JSON file does not move the output: the write path is still the .yaml name.
  EXPECT_EQ(found->write_path, dir_ / ".keloway.yaml");
}

TEST_F(ConfigFileTest, ConfigFlagIsReadOnlyForKnownExtensionsButAlwaysWritten) {
  // The extension alone decides whether the path is read, and its case is ignored (.YML counts).
  // For .txt or no extension read_path is empty, yet write_path is still the given path.
  for (const auto& [path, read] : std::vector<std::pair<std::string, bool>>{
           {"/x/agent.yaml", true}, {"/x/agent.YML", true}, {"/x/agent.json", true}, {"/x/agent.txt", false},
           {"/x/agent", false}}) {
    auto location = ResolveConfigLocation(path);
    ASSERT_TRUE(location);
    EXPECT_EQ(location->read_path.has_value(), read) << path;
    EXPECT_EQ(location->write_path, path);
  }
}

TEST_F(ConfigFileTest, MissingHomeIsAnErrorOnlyWithoutConfigFlag) {
  // This guard nests inside the fixture's own: it ends first and restores the temporary HOME,
  // after which the fixture restores the real one.
  ScopedEnv no_home("HOME", nullptr);
  auto location = ResolveConfigLocation("");
  ASSERT_FALSE(location);
  EXPECT_EQ(location.error().Text(), "$HOME is not defined");
  EXPECT_TRUE(ResolveConfigLocation("/x/agent.yaml"));
}

TEST_F(ConfigFileTest, EnvironmentOverridesOnlyKeysTheFileHas) {
  ScopedEnv zone("KYR_ZONE", "us-east");
  ScopedEnv email("KYR_EMAIL", "env@example.com");
  ScopedEnv empty("KYR_AGENT_NAME", "");
  AgentAuth auth;
  // KYR_ZONE replaces "in-blr" although the file spells the key "Zone". The empty KYR_AGENT_NAME
  // does not replace "dev", and a key without a value gives an empty text.
  auto decoded = DecodeConfig("agent_name: dev\nZone: in-blr\ntoken:\n", auth);
  // The result has two layers: the outer one tells an error from success, the inner bool tells
  // whether a config was decoded at all.
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ(auth.AgentName, "dev");
  EXPECT_EQ(auth.Zone, "us-east");
  EXPECT_EQ(auth.Email, "");  // no email key in the file
  EXPECT_EQ(auth.Token, "");
}

TEST_F(ConfigFileTest, DecodingRejectsNonTextValuesAndIgnoresUnreadableFiles) {
  AgentAuth auth{.Email = "kept"};
  auto bad = DecodeConfig("token:\n  nested: 1\n", auth);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "'token' expected a text, got a mapping");
  // A list, broken syntax and a bare text are no errors: the call succeeds with false and leaves
  // auth as it was, which the preset Email shows.
  for (const char* unreadable : {"- a\n- b\n", "key: [unclosed\n", "just text"}) {
    auto result = DecodeConfig(unreadable, auth);
    ASSERT_TRUE(result) << unreadable;
    EXPECT_FALSE(*result) << unreadable;
  }
  EXPECT_EQ(auth.Email, "kept");
}

TEST_F(ConfigFileTest, LoadDecodesTheTokenAndDefaultsTheZoneInMemoryOnly) {
  std::ostringstream err;
  AgentAuth fresh;
  // With no file to read, the zone default is still filled in, but nothing is created on disk.
  LoadConfig(*ResolveConfigLocation(""), fresh, err);
  EXPECT_EQ(fresh.Zone, "in-blr");
  EXPECT_FALSE(fs::exists(dir_));

  // Only a token that starts with "BASE64/" is decoded. "BASE64" without the slash is taken as a
  // plain token.
  for (const auto& [stored, plain] : std::vector<std::pair<std::string, std::string>>{
           {"BASE64/c2VjcmV0", "secret"}, {"plain-token", "plain-token"}, {"BASE64", "BASE64"}}) {
    writeText(dir_ / ".keloway.yaml", "email: a@b.c\ntoken: " + stored + "\n");
    AgentAuth auth;
    LoadConfig(*ResolveConfigLocation(""), auth, err);
    EXPECT_EQ(auth.Token, plain);
    EXPECT_EQ(auth.Zone, "in-blr");
  }
  EXPECT_EQ(err.str(), "");
}

TEST_F(ConfigFileTest, WriteStoresKeysInOrderWithTheTokenEncodedOnce) {
  fs::path path = home_.Path() / "new" / "dir" / "agent.yaml";
  AgentAuth auth{.AgentName = "", .Email = "a@b.c", .Token = "secret"};
  std::ostringstream err;
  WriteConfigFile(path, auth, err);
  // An empty agent name is written as "", whereas an empty zone leaves its line out until a value
  // is set.
  EXPECT_EQ(test::ReadText(path), "agent_name: \"\"\nemail: a@b.c\ntoken: BASE64/c2VjcmV0\n");
  // WriteConfigFile changes the caller's struct: the token stays in its encoded form afterwards.
  // The second write below gets that form and must not encode it again.
  EXPECT_EQ(auth.Token, "BASE64/c2VjcmV0");

  auth.Zone = "in-blr";
  WriteConfigFile(path, auth, err);
  EXPECT_EQ(test::ReadText(path), "agent_name: \"\"\nemail: a@b.c\ntoken: BASE64/c2VjcmV0\nzone: in-blr\n");
  // Both directory levels were created by the write, and each must be closed to group and others.
  EXPECT_EQ(test::FileMode(path.parent_path()), 0700u);
  EXPECT_EQ(test::FileMode(path.parent_path().parent_path()), 0700u);
  EXPECT_EQ(test::FileMode(path), 0600u);
  EXPECT_EQ(err.str(), "");

  AgentAuth loaded;
  LoadConfig(*ResolveConfigLocation(path.string()), loaded, err);
  EXPECT_EQ(loaded.Token, "secret");
  EXPECT_EQ(loaded.Email, "a@b.c");
}

TEST_F(ConfigFileTest, WriteTightensAnExistingFileAndReportsFailures) {
  fs::path path = home_.Path() / "agent.yaml";
  // The old text is longer than the new one, so leftovers of it would show up in the comparison
  // below.
  writeText(path, "old: content that is longer than the new one\n");
  ::chmod(path.c_str(), 0644);
  AgentAuth auth{.Email = "e", .Token = "t"};
  std::ostringstream err;
  WriteConfigFile(path, auth, err);
  EXPECT_EQ(test::FileMode(path), 0600u);
  EXPECT_EQ(test::ReadText(path), "agent_name: \"\"\nemail: e\ntoken: BASE64/dA==\n");

  // A directory in place of the file: the write fails, is reported, and nothing ends.
  fs::path blocked = home_.Path() / "blocked";
  fs::create_directories(blocked);
  // The error names the rename step, so the content goes to another file first and is then moved
  // over the target.
  WriteConfigFile(blocked, auth, err);
  EXPECT_EQ(err.str(), "error on writing config file in to disk, filename:" + blocked.string() + ", error:[rename " +
                           blocked.string() + ": is a directory]\n");

  // A file where a parent directory should be: both steps report.
  std::ostringstream err2;
  // The first path part below is a regular file, so "sub" cannot be created. The write is still
  // tried after that failure, hence two messages.
  WriteConfigFile(path / "sub" / "agent.yaml", auth, err2);
  EXPECT_NE(err2.str().find("error on creating config directory in to disk, directory:" + (path / "sub").string()),
            std::string::npos);
  EXPECT_NE(err2.str().find("error on writing config file in to disk"), std::string::npos);
}

TEST_F(ConfigFileTest, FailedWriteKeepsTheOldCredentials) {
  fs::path path = dir_ / ".keloway.yaml";
  const std::string old_text = "agent_name: a\nemail: e\ntoken: BASE64/b2xk\nzone: in-blr\n";
  writeText(path, old_text);
  // A token of 4096 letters makes the new content far larger than the 16 bytes allowed below.
  AgentAuth auth{.AgentName = "a", .Email = "e", .Token = std::string(4096, 'n'), .Zone = "in-blr"};
  std::ostringstream err;
  {
    // Files may not grow past 16 bytes meanwhile: the write fails part-way, as on a full disk.
    struct FileSizeLimit {
      rlimit saved{};
      void (*handler)(int) = SIG_DFL;
      FileSizeLimit() {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
        // write return an error instead.
        handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the
        // soft one again without privileges.
        small.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &small);
      }
      ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        // The handler comes back after the limit, so the default action is not in force while
        // files are still capped at 16 bytes.
        std::signal(SIGXFSZ, handler);
      }
    } limit;
    WriteConfigFile(path, auth, err);
  }
  EXPECT_EQ(err.str(), "error on writing config file in to disk, filename:" + path.string() + ", error:[write " +
                           path.string() + ": file too large]\n");
  EXPECT_EQ(test::ReadText(path), old_text);
  // One entry means the old file alone: the partly written one was removed again.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a temporary file was left";

  // The next write that can go through replaces the file.
  std::ostringstream err2;
  WriteConfigFile(path, auth, err2);
  EXPECT_EQ(err2.str(), "");
  AgentAuth loaded;
  LoadConfig(*ResolveConfigLocation(path.string()), loaded, err2);
  // The same auth went through a failed and a good write, and still loads as the plain token, so
  // it was encoded just once.
  EXPECT_EQ(loaded.Token, std::string(4096, 'n'));
}

TEST_F(ConfigFileTest, UndecodableFilesEndTheProcess) {
  writeText(dir_ / ".keloway.yaml", "token: BASE64/%%%\n");
  // EXPECT_EXIT runs the block in a child process, so the exit does not end the test run. The
  // pattern is matched against the child's standard error, which is why std::cerr is passed.
  EXPECT_EXIT(
      {
        AgentAuth auth;
        LoadConfig(*ResolveConfigLocation(""), auth, std::cerr);
      },
      testing::ExitedWithCode(1), R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} error on decoding the password .+)");
  writeText(dir_ / ".keloway.yaml", "email: [a, b]\n");
  // Unlike the token error above, this message has no date and time in front; the anchors at both
  // ends check that.
  EXPECT_EXIT(
      {
        AgentAuth auth;
        LoadConfig(*ResolveConfigLocation(""), auth, std::cerr);
      },
      testing::ExitedWithCode(1), "^error on unmarshal of config, error:'email' expected a text, got a list\n$");
}

}  // namespace
}  // namespace kyr::cli

/*
 * Runs whole command lines through RunCommandLine and checks the exit status, the parsed values
 * and the printed text, with recorders in place of the work most commands would do. The fixture
 * builds a fresh command tree for each test and points HOME at a temporary directory, where
 * writeConfig can place a configuration. A test calls run and then looks at ran_ and args_, the
 * shared context_ and the output streams. These carry over from one run to the next within a test,
 * so loops clear whatever must show the latest run alone.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/command_tree.h"
#include "support/temp_dir.h"

namespace kyr::cli {
namespace {

namespace fs = std::filesystem;

// The real command tree with its run functions replaced by recorders.
class CommandLineTest : public testing::Test {
 protected:
  CommandLineTest() {
    ::setenv("HOME", home_.Path().c_str(), 1);
    context_.streams = IOStreams{&in_, &out_, &err_};
    root_ = BuildCommandTree(context_);
    // The built-in commands join the tree before record walks it, so that the walk covers the
    // finished tree.
    AddBuiltinCommands(root_);
    record(root_, "keloway");
  }

  void record(CommandSpec& command, const std::string& path) {
    // Commands without a run function stay as they are, since having none is what makes them print
    // help. help and completion keep their real functions because tests read their output.
    if (command.run && command.use != "help" && path.find("completion") == std::string::npos) {
      // path is captured by value, as the recorder is called long after this reference has gone.
      command.run = [this, path](CommandContext& context, const std::vector<std::string>& args) {
        ran_ = path;
        args_ = args;
        auth_at_run_ = context.agent_auth;
      };
    }
    // Paths are built from the command's main name, so running "get zones" is recorded as "keloway
    // get zone".
    for (auto& child : command.children) record(child, path + " " + child.use);
  }

  int run(std::vector<std::string> args) { return RunCommandLine(root_, context_, args); }

  void writeConfig(const std::string& text) {
    fs::create_directories(home_.Path() / ".keloway");
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // command line is run.
    std::ofstream(home_.Path() / ".keloway" / ".keloway.yaml") << text;
  }

  test::TempDir home_;
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
  CommandContext context_;
  CommandSpec root_;
  std::string ran_;
  std::vector<std::string> args_;
  AgentAuth auth_at_run_;
};

TEST_F(CommandLineTest, CommandsWithoutRunFunctionAndHelpFlagsPrintHelp) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"get"}, {"set"}, {"get", "anything"}, {"plan", "-h"}, {"-h", "plan"}, {"get", "zone", "--help"}}) {
    out_.str("");
    EXPECT_EQ(run(args), 0);
    EXPECT_EQ(ran_, "");
    EXPECT_NE(out_.str().find("Usage:\n  keloway"), std::string::npos);
  }
  // out_ is cleared in each round, so it now holds the help of the last case, "get zone --help".
  EXPECT_TRUE(out_.str().starts_with("List the available zones\n\nUsage:\n  keloway get zone [flags]\n\nAliases:\n  zone, zones\n"))
      << out_.str();
  EXPECT_FALSE(fs::exists(home_.Path() / ".keloway"));
}

TEST_F(CommandLineTest, AliasesAndPersistentFlagsAfterAnyCommandWord) {
  ASSERT_EQ(run({"get", "zones", "extra"}), 0);
  EXPECT_EQ(ran_, "keloway get zone");
  EXPECT_EQ(args_, std::vector<std::string>{"extra"});

  ASSERT_EQ(run({"plan", "-o", "json", "--pretty", "-c", "/tmp/x.yaml"}), 0);
  EXPECT_EQ(ran_, "keloway plan");
  EXPECT_EQ(context_.global.output, "json");
  EXPECT_TRUE(context_.global.pretty);
  EXPECT_EQ(context_.config_path, "/tmp/x.yaml");
}

TEST_F(CommandLineTest, ListFlagKeepsEveryOccurrenceInOrderWithCommas) {
  // A comma doesn't split a value, so "host=a,b" stays one header. Flags are still recognised
  // after the positional argument.
  ASSERT_EQ(run({"publish", "--header=host=a,b", "--header", "x=1", "http://localhost:8080", "--header=referer=r"}), 0);
  EXPECT_EQ(context_.publish.headers, (std::vector<std::string>{"host=a,b", "x=1", "referer=r"}));
  EXPECT_EQ(args_, std::vector<std::string>{"http://localhost:8080"});
}

TEST_F(CommandLineTest, ArgumentCountIsCheckedAfterTheConfigurationIsRead) {
  writeConfig("email: stored@example.com\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"publish"}, {"publish", "a", "b"}, {"bind"}, {"set", "zone"}, {"set", "zone", "a", "b"}}) {
    err_.str("");
    // Clearing the stored values in each round proves that this very run read the configuration,
    // even though it then failed on the argument count.
    context_.agent_auth = {};
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(context_.agent_auth.Email, "stored@example.com");
    EXPECT_TRUE(err_.str().starts_with("Error: accepts 1 arg(s), received ")) << err_.str();
    EXPECT_NE(err_.str().find("Usage:"), std::string::npos);
  }
  EXPECT_EQ(ran_, "");
}

TEST_F(CommandLineTest, RequiredLoginFlagsAreCheckedLast) {
  writeConfig("email: old@example.com\ntoken: old\n");
  EXPECT_EQ(run({"login", "--email", "x"}), 1);
  EXPECT_TRUE(err_.str().starts_with("Error: required flag(s) \"token\" not set\n")) << err_.str();
  // The configuration was loaded before the missing flag was noticed, and the "x" given on the
  // command line did not replace the stored address.
  EXPECT_EQ(context_.agent_auth.Email, "old@example.com");
  EXPECT_EQ(ran_, "");

  EXPECT_EQ(run({"login", "--email", "x", "--token", "t"}), 0);
  EXPECT_EQ(ran_, "keloway login");
  EXPECT_EQ(context_.login.email, "x");
  EXPECT_EQ(context_.login.agent_name, "");
}

TEST_F(CommandLineTest, ParserErrorsEndWithStatusOneBeforeAnythingRuns) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"plan", "--unknown"}, {"--pretty=abc", "plan"}, {"nosuchcommand"}, {"version", "--force"}, {"plan", "-o"}}) {
    err_.str("");
    EXPECT_EQ(run(args), 1) << args.front();
    EXPECT_TRUE(err_.str().starts_with("Error: ")) << err_.str();
  }
  EXPECT_EQ(ran_, "");
  // err_ holds the message of the last case, "plan -o", where the value is missing. The message
  // uses the long name of the flag although the short one was typed.
  EXPECT_EQ(err_.str().find("Error: --output"), 0u);
}

TEST_F(CommandLineTest, HelpCommandShowsTheNamedCommand) {
  ASSERT_EQ(run({"help", "get", "zones"}), 0);
  EXPECT_TRUE(out_.str().starts_with("List the available zones\n"));
  out_.str("");
  // An unknown topic is not a failure: the notice goes to standard output and the status stays 0.
  ASSERT_EQ(run({"help", "bogus"}), 0);
  EXPECT_TRUE(out_.str().starts_with("Unknown help topic [bogus]\nUsage:"));

  // Command words after a complete command are its arguments.
  ASSERT_EQ(run({"set", "zone", "info"}), 0);
  EXPECT_EQ(ran_, "keloway set zone");
  EXPECT_EQ(args_, std::vector<std::string>{"info"});
}

TEST_F(CommandLineTest, BashCompletionOffersTheWordsOfTheCommandReached) {
  ASSERT_EQ(run({"completion", "bash"}), 0);
  fs::path script = home_.Path() / "keloway.bash";
  std::ofstream(script) << out_.str();
  struct Case {
    std::string line;
    std::string expected;
  };
  for (const auto& [line, expected] : std::vector<Case>{
           {"keloway ge", "get"}, {"keloway get ", "zone --help -h --config -c --output -o --pretty"},
           {"keloway get zones --c", "--config"}, {"keloway login --e", "--email"}, {"keloway update --f", "--force"}}) {
    // Does by hand what bash does on a completion request: fills COMP_WORDS, sets COMP_CWORD to
    // the last index and calls the function. A line ending in a space gets an extra empty word, so
    // "keloway get " has three words and index 2. The single quotes keep the outer shell from
    // expanding the variables.
    std::string command = "bash -c 'source " + script.string() + "; COMP_WORDS=(" + line +
                          (line.ends_with(" ") ? "\"\"" : "") + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _keloway; " +
                          "echo \"${COMPREPLY[*]}\"' > " + (home_.Path() / "reply").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << line;
    std::ifstream reply(home_.Path() / "reply");
    std::string words;
    std::getline(reply, words);
    EXPECT_EQ(words, expected) << line;
  }
  // These scripts are not run; they are just searched for command, alias and flag names.
  for (const char* shell : {"zsh", "fish", "powershell"}) {
    out_.str("");
    ASSERT_EQ(run({"completion", shell}), 0);
    for (const char* word : {"bind", "publish", "zones", "header", "config"}) {
      EXPECT_NE(out_.str().find(word), std::string::npos) << shell << " " << word;
    }
  }
}

}  // namespace
}  // namespace kyr::cli

// The keloway binary as a user runs it: fresh home directories, a development console, exact
// outputs, files and exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/devserver_fixture.h"
#include "support/program_run.h"
#include "support/file_facts.h"
#include "support/temp_dir.h"

namespace kyr {
namespace {

namespace fs = std::filesystem;

// Starting data for each test. Several expected outputs are derived from it: validTill lies in the
// past, so the plan reads Expired on whatever day the test runs, 5368709120 is 5 * 1024^3 and
// prints as 5 GiB, and 1536 is 1.5 * 1024 and prints as 1.50 KiB.
const nlohmann::json kScenario = nlohmann::json::parse(R"({
  "credentials": {"email": "me@example.com", "token": "tok", "agentName": "office"},
  "plan": {"name": "Starter", "allow": {"e2eEncryption": true},
           "limits": {"data": "10GiB", "bandwidth": "512KB", "domain": 2, "aliveConnection": 50,
                      "connection": 100, "request": 1000, "agent": 3, "endpoint": 10}},
  "balance": {"validTill": "2023-04-27T06:15:59Z", "dataBalance": 5368709120, "extraDataBalance": 1536},
  "zones": [{"name": "in-blr", "description": "Bangalore"}, {"name": "us-east", "description": "Virginia"}]
})");

// GoogleTest builds a new fixture object for each test, so home_ starts empty every time, while
// the static server_ is shared by the whole suite.
class KelowayTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test::DevServer(KYR_DEVSERVER_BINARY, kScenario); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The server outlives a test, so a scenario that one test replaced has to be put back before the
  // next one runs.
  void SetUp() override { server_->SetScenario(kScenario); }

  // Puts the binary in front as argv[0]; args is taken by value, so the caller's list stays as it
  // was. The empty KYR_ entries keep values from the developer's shell out of the results, and TZ
  // fixes the zone in which dates are printed.
  test::ProgramOutput keloway(std::vector<std::string> args) {
    args.insert(args.begin(), KYR_KELOWAY_BINARY);
    return test::RunProgram(args, {{"HOME", home_.Path().string()},
                                   {"KELOWAY_CONSOLE_URL", server_->BaseUrl()},
                                   {"KELOWAY_DOWNLOAD_URL", server_->BaseUrl()},
                                   {"SSL_CERT_FILE", server_->CaFile().string()},
                                   {"TZ", "UTC"},
                                   {"KYR_AGENT_NAME", ""},
                                   {"KYR_EMAIL", ""},
                                   {"KYR_TOKEN", ""},
                                   {"KYR_ZONE", ""}});
  }

  fs::path ConfigFile() const { return home_.Path() / ".keloway" / ".keloway.yaml"; }
  // The directory must exist first, because ofstream does not create it. The temporary stream
  // closes at the end of its statement, so the text is written out before the next run of the
  // program.
  void WriteConfig(const std::string& text) {
    fs::create_directories(ConfigFile().parent_path());
    std::ofstream(ConfigFile()) << text;
  }

  static inline test::DevServer* server_ = nullptr;
  test::TempDir home_;
};

TEST_F(KelowayTest, LocalCommandsOnAFreshMachine) {
  auto zone = keloway({"zone"});
  EXPECT_EQ(zone.status, 0);
  EXPECT_EQ(zone.out, "Current zone: in-blr\n");
  auto info = keloway({"info"});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out, "agent is not configured\n");
  // Showing the zone and info must leave no trace on disk. This has to be checked before the
  // logout below, which does create the file.
  EXPECT_FALSE(fs::exists(ConfigFile().parent_path()));

  auto json = keloway({"version", "-o", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_FALSE(json.out.empty());
  EXPECT_NE(json.out.back(), '\n');
  // ordered_json keeps the keys in the order of the text; plain nlohmann::json would sort them and
  // the order check below would fail.
  auto list = nlohmann::ordered_json::parse(json.out);
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : list[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "gitCommit", "buildDate", "platform", "arch"}));
  EXPECT_EQ(list[0]["platform"], "linux");
  auto table = keloway({"version"});
  EXPECT_TRUE(table.out.starts_with("VERSION   GIT COMMIT ")) << table.out;

  auto logout = keloway({"logout"});
  EXPECT_EQ(logout.status, 0);
  EXPECT_EQ(logout.out, "Logout Succeeded!\n");
  // Logging out with no earlier config still writes all four keys, with the zone at its default.
  EXPECT_EQ(test::ReadText(ConfigFile()), "agent_name: \"\"\nemail: \"\"\ntoken: \"\"\nzone: in-blr\n");
}

TEST_F(KelowayTest, LoginStoresCredentialsOnlyWhenTheConsoleAcceptsThem) {
  auto ok = keloway({"login", "--email", "me@example.com", "--token", "tok", "--agent-name", "office"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "Login Succeeded!\n");
  // dG9r is the base64 form of tok; the BASE64/ prefix tells an encoded token from a plain one,
  // which the program also accepts.
  const std::string stored = "agent_name: office\nemail: me@example.com\ntoken: BASE64/dG9r\nzone: in-blr\n";
  EXPECT_EQ(test::ReadText(ConfigFile()), stored);
  EXPECT_EQ(test::FileMode(ConfigFile()), 0600u);
  EXPECT_EQ(test::FileMode(ConfigFile().parent_path()), 0700u);

  // This attempt also leaves out --agent-name, which would clear the stored name on success. The
  // unchanged file therefore shows that a refused login writes nothing at all.
  auto rejected = keloway({"login", "--email", "me@example.com", "--token", "wrong"});
  EXPECT_EQ(rejected.status, 1);
  EXPECT_EQ(rejected.out, "");
  EXPECT_TRUE(rejected.err.starts_with(
      "Login failed. error: failed with status code. [status: 401 Unauthorized, statusCode: 401, body: "))
      << rejected.err;
  EXPECT_EQ(test::ReadText(ConfigFile()), stored);

  auto info = keloway({"info"});
  EXPECT_EQ(info.out,
            "\nAgent Details:\n--------------\n"
            "Agent Name   office           \n"
            "Email        me@example.com   \n"
            "Zone         in-blr           \n");

  // Without --agent-name the stored name is cleared.
  ASSERT_EQ(keloway({"login", "--email", "me@example.com", "--token", "tok"}).status, 0);
  EXPECT_EQ(test::ReadText(ConfigFile()), "agent_name: \"\"\nemail: me@example.com\ntoken: BASE64/dG9r\nzone: in-blr\n");
}

TEST_F(KelowayTest, PlanShowsTheBalanceAndMixesHeadingsWithEncodedLists) {
  auto anonymous = keloway({"plan"});
  EXPECT_EQ(anonymous.status, 1);
  EXPECT_EQ(anonymous.err, "error: login required\n");

  WriteConfig("email: me@example.com\ntoken: tok\n");  // a plain token written by hand
  auto plan = keloway({"plan"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_TRUE(plan.out.starts_with("\nPlan Details:\n-------------\n"
                                   "Plan Name                   Starter   \n"
                                   "End-to-End Encryption       Allowed   \n"
                                   "Custom Domains              2         \n"))
      << plan.out;
  EXPECT_TRUE(plan.out.ends_with("Balance Details:\n----------------\n"
                                 "Plan Status          Expired                         \n"
                                 "Valid Till           Thu, 27 Apr 2023 06:15:59 UTC   \n"
                                 "Data Balance         5 GiB                           \n"
                                 "Extra Data Balance   1.50 KiB                        \n"))
      << plan.out;

  auto json = keloway({"plan", "-o", "json"});
  ASSERT_EQ(json.status, 0);
  // The headings stay plain text around the JSON lists, so the output as a whole does not parse
  // and is checked as a string.
  EXPECT_TRUE(json.out.starts_with("\nPlan Details:\n-------------\n[{\"key\":\"Plan Name\",\"value\":\"Starter\"},"));
  EXPECT_NE(json.out.find("{\"key\":\"Custom Domains\",\"value\":2}"), std::string::npos);
  EXPECT_NE(json.out.find("}]Balance Details:\n----------------\n[{\"key\":\"Plan Status\",\"value\":\"Expired\"}"),
            std::string::npos);
  EXPECT_EQ(json.out.back(), ']');
  // An unknown format drops the lists but keeps both headings.
  EXPECT_EQ(keloway({"plan", "-o", "xml"}).out,
            "\nPlan Details:\n-------------\nBalance Details:\n----------------\n");
}

TEST_F(KelowayTest, ZonesAreListedAndChosen) {
  // Rows fill the full column width, 7 + 3 for the name and 11 + 3 for the description, while the
  // header line ends after a single space.
  const std::string listing = "NAME      DESCRIPTION \nin-blr    Bangalore     \nus-east   Virginia      \n";
  for (const char* word : {"zone", "zones"}) {
    auto zones = keloway({"get", word});
    EXPECT_EQ(zones.status, 0);
    EXPECT_EQ(zones.out, listing);
  }

  // Starts from the other zone, so that the switch to in-blr shows up in the file.
  WriteConfig("email: me@example.com\ntoken: tok\nzone: us-east\n");
  // The argument matches despite its spaces and capitals, and the zone is stored in lower case.
  auto set = keloway({"set", "zone", " IN-BLR "});
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out + set.err, "");
  // Saving the zone rewrites the whole file: the plain token comes out encoded and the absent
  // agent_name is added as empty.
  const std::string stored = "agent_name: \"\"\nemail: me@example.com\ntoken: BASE64/dG9r\nzone: in-blr\n";
  EXPECT_EQ(test::ReadText(ConfigFile()), stored);

  auto unknown = keloway({"set", "zone", "xx"});
  // An unknown zone is reported on stderr, yet the exit status stays 0 and the file is left alone.
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.err, "The selected zone 'xx' is not available\n");
  EXPECT_EQ(test::ReadText(ConfigFile()), stored);

  // Works on a copy, because kScenario is what SetUp restores.
  auto failing = kScenario;
  failing["responses"]["GET /api/agentaccess/zone"] = {{"status", 500}, {"body", "boom"}, {"contentType", "text/plain"}};
  server_->SetScenario(failing);
  // Setting a zone also asks the console for the list, so both commands meet the same error, and
  // even the valid us-east is not stored.
  for (const auto& args : std::vector<std::vector<std::string>>{{"get", "zone"}, {"set", "zone", "us-east"}}) {
    auto result = keloway(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err,
              "error: failed with status code. [status: 500 Internal Server Error, statusCode: 500, body: boom]\n");
  }
  EXPECT_EQ(test::ReadText(ConfigFile()), stored);
}

TEST_F(KelowayTest, UpdateStopsWhenTheBuildIsCurrentOrNoChecksumIsPublished) {
  // The commit is read from the binary under test, so the match below holds for whichever build is
  // run.
  auto version = nlohmann::json::parse(keloway({"version", "-o", "json"}).out);
  auto scenario = kScenario;
  scenario["version"] = {{"version", "0.1.0"}, {"git_sha", version[0]["gitCommit"]}};
  server_->SetScenario(scenario);
  auto current = keloway({"update"});
  EXPECT_EQ(current.status, 0);
  EXPECT_EQ(current.out, "You have the latest agent version\n");

  // Only the commit differs from the first half, with the version number unchanged, and that is
  // enough for the build to count as outdated.
  scenario["version"]["git_sha"] = "0000000000000000000000000000000000000000";
  // The list is not empty but names a different file, so the update fails on the lookup of its own
  // entry.
  scenario["checksums"] = {{"keloway-other-arch", std::string(64, 'a')}};
  server_->SetScenario(scenario);
  auto missing = keloway({"update"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "unable to get shasum details\n");
}

}  // namespace
}  // namespace kyr

/*
 * Tests three things the agent learns about its host: its public location from an HTTP service,
 * the local address of its outgoing route, and the machine identifier. Location tests talk to the
 * development server started by the shared fixture, so a reply is set before each look-up. The
 * address tests use the real network stack, once inside a child process cut off from it. The
 * identifier tests read files from a temporary directory, and the host's own file where there is
 * one.
 */
#include "agent/host_addresses.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

#include "geo_server_fixture.h"
#include "support/temp_dir.h"

namespace kyr::agent {
namespace {

using namespace std::chrono_literals;

class LocationTest : public GeoServerTest {};

TEST_F(LocationTest, DecodesTheAnswerWhateverItsStatus) {
  const nlohmann::json full = {{"ip", "203.0.113.7"}, {"hostname", "h.example"}, {"city", "Pune"},
                               {"region", "Maharashtra"}, {"country", "IN"}, {"loc", "18.5,73.8"},
                               {"org", "AS1 Example"}, {"postal", "411001"}, {"timezone", "Asia/Kolkata"}};
  for (int status : {200, 429}) {
    SCOPED_TRACE(status);
    AnswerLocation({{"status", status}, {"body", full}});
    auto location = GetLocation();
    ASSERT_TRUE(location) << location.error().Text();
    EXPECT_EQ(location->IP, "203.0.113.7");
    EXPECT_EQ(location->City, "Pune");
    EXPECT_EQ(location->Region, "Maharashtra");
    EXPECT_EQ(location->Country, "IN");
    EXPECT_EQ(location->Location, "18.5,73.8");
    EXPECT_EQ(location->Org, "AS1 Example");
    EXPECT_EQ(location->Postal, "411001");
    EXPECT_EQ(location->Timezone, "Asia/Kolkata");
  }

  // Members may be missing or named in another case.
  AnswerLocation({{"body", {{"IP", "198.51.100.1"}, {"bogon", true}}}});
  // Member names match without regard to case, unknown ones such as "bogon" are ignored, and
  // absent ones stay empty.
  auto sparse = GetLocation();
  ASSERT_TRUE(sparse) << sparse.error().Text();
  EXPECT_EQ(sparse->IP, "198.51.100.1");
  EXPECT_EQ(sparse->City, "");
  EXPECT_EQ(sparse->Timezone, "");
}

TEST_F(LocationTest, FailsOnPagesThatAreNotLocationsAndOnSilence) {
  // The three bodies fail for different reasons: not JSON, an array instead of an object, and a
  // number where the address must be a string.
  for (const nlohmann::json& reply : {nlohmann::json{{"status", 502}, {"contentType", "text/html"},
                                                     {"body", "<html>bad gateway</html>"}},
                                      nlohmann::json{{"body", "[\"ip\"]"}},
                                      nlohmann::json{{"body", {{"ip", 7}}}}}) {
    SCOPED_TRACE(reply.dump());
    AnswerLocation(reply);
    EXPECT_FALSE(GetLocation());
  }

  AnswerLocation({{"delayMs", 3000}, {"body", {{"ip", "203.0.113.7"}}}});
  const auto started = std::chrono::steady_clock::now();
  auto slow = GetLocation(200ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Code(), std::errc::timed_out) << slow.error().Text();
  // The bound lies below the server's 3000 ms delay, so passing shows that the call gave up by
  // itself and didn't wait for the reply; the wide gap above 200 ms allows for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST(OutboundIPTest, GivesTheLocalAddressOfTheRoute) {
  EXPECT_EQ(GetOutboundIP("127.0.0.1", 80), "127.0.0.1");
  auto bad = GetOutboundIP("not-an-ip", 80);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "dial udp not-an-ip:80: invalid IP address");
}

// A child process in a network namespace of its own has no route anywhere.
TEST(OutboundIPTest, FailsWithoutARoute) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipe_fds[0]);
    std::string report;
    // Creating a network namespace needs privileges; combining it with a new user namespace often
    // works without them. If neither is allowed, the child reports "skip".
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      report = "skip";
    } else {
      auto ip = GetOutboundIP();
      report = ip ? "ok " + *ip : ip.error().Text();
    }
    (void)!write(pipe_fds[1], report.data(), report.size());
    _exit(0);
  }
  // The parent must close its own write end, or read() would never see the end of the data and the
  // loop below would hang.
  close(pipe_fds[1]);
  std::string report;
  char buf[256];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof(buf))) > 0;) report.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  waitpid(pid, nullptr, 0);
  if (report == "skip") GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(report, "dial udp 8.8.8.8:80: connect: network is unreachable");
}

TEST(HostIDTest, ReadsTheMachineIdentifier) {
  test::TempDir dir;
  struct Case {
    std::string content;
    std::string want;  // the identifier, or the error text
  };
  // Accepted are exactly 32 hexadecimal digits after trimming, which are then lower-cased and
  // grouped. The already dashed form is refused. The error quotes the trimmed text and ends in a
  // newline.
  const std::vector<Case> cases = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
      {"3D1219C7C4C5404AAA1F6D2A48ADFDA4", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
      {"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4\n", "HostID incorrect: \"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4\"\n"},
      {"uninitialized\n", "HostID incorrect: \"uninitialized\"\n"},
      {"3d1219c7c4c5404aaa1f6d2a48adfdaz", "HostID incorrect: \"3d1219c7c4c5404aaa1f6d2a48adfdaz\"\n"},
      {"", "HostID incorrect: \"\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const auto path = dir.Path() / "machine-id";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path, std::ios::trunc) << c.content;
    auto id = GetHostID(path);
    EXPECT_EQ(id ? *id : id.error().Text(), c.want);
  }

  auto missing = GetHostID(dir.Path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (dir.Path() / "absent").string() + ": no such file or directory");

  if (std::filesystem::exists(kMachineIdPath)) {
    auto real = GetHostID();
    ASSERT_TRUE(real) << real.error().Text();
    ASSERT_EQ(real->size(), 36u) << *real;
    for (std::size_t i = 0; i < real->size(); ++i) {
      const char c = (*real)[i];
      // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23 and make 36
      // characters.
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      EXPECT_TRUE(dash ? c == '-' : std::isxdigit(c) && !std::isupper(c)) << *real;
    }
  }
}

}  // namespace
}  // namespace kyr::agent

/*
 * Drives PublishLocalUrl from the argument to the printed summary, with FakeWorld in place of
 * console, server and tunnel. A good run checks the URL, gets the plan, sets the limits, gets a
 * server, builds the free tier config, arms the session timer and runs the client, which calls
 * back to print the summary; a tcp address adds a bridge before the config. The tests compare the
 * recorded steps, the texts on both streams and the filled session. A failure must print one line,
 * exit once and go no further.
 */
#include "cli/publish_command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "common/time_format.h"
#include "fake_runner_world.h"

namespace kyr::cli {
namespace {

using namespace std::chrono_literals;
using test::FakeWorld;
using test::kNow;

// Holds the streams and the session of one run. The request points at these streams, so the object
// must stay in place while publish runs. Use a new object for each run: the streams only grow, and
// two JSON texts in a row do not parse.
struct Published {
  std::ostringstream out;
  std::ostringstream err;
  freeTierConfigStruct session;

  void publish(FakeWorld& world, std::string argument, bool logged_in, PublishFlags flags = {}) {
    PublishRequest request{.argument = std::move(argument),
                           .flags = std::move(flags),
                           .logged_in = logged_in,
                           .output = {.out = &out, .err = &err, .format = "json"}};
    // The session is filled in by the call, so its RemoteAddress can be used afterwards to build
    // the expected rows.
    PublishLocalUrl(world, request, session);
  }
  // The summary as key/value pairs, in order.
  std::vector<std::pair<std::string, std::string>> rows() const {
    std::vector<std::pair<std::string, std::string>> result;
    // Parsing throws when nothing was printed, so call this only after a run that got as far as
    // the summary. The array keeps the rows in printed order.
    for (const auto& row : nlohmann::json::parse(out.str())) result.emplace_back(row["key"], row["value"]);
    return result;
  }
};

using Rows = std::vector<std::pair<std::string, std::string>>;

// RemoteAddress carries no scheme, which lets the same address serve both the HTTP and the HTTPS
// row.
std::string remote(const std::string& scheme, const freeTierConfigStruct& session) {
  return scheme + "://" + session.RemoteAddress;
}

TEST(Publish, UnregisteredSummaryShowsTheDataLimitAndTheTimeout) {
  FakeWorld world;
  Published p;
  // The blanks around the argument must be gone from the "Local URL" row below.
  p.publish(world, " http://localhost:8080 ", false);
  EXPECT_TRUE(world.exits.empty()) << p.err.str();
  EXPECT_EQ(world.steps, (std::vector<std::string>{"unregistered plan", "limiters", "server", "free tier config",
                                                   "session timer", "run"}));
  EXPECT_EQ(p.session.RemoteAddress, test::server().GetFreeDomain("ab1c2-10-0-0-7"));
  // The empty line goes to standard error, so standard output holds nothing but parseable JSON.
  EXPECT_EQ(p.err.str(), "\n");
  EXPECT_EQ(p.rows(), (Rows{{"Plan Name", "unregistered"},
                            {"Data Limit", "500MB"},
                            {"Bandwidth", "128KB"},
                            {"Local URL", "http://localhost:8080"},
                            {"Remote URL / HTTP", remote("http", p.session)},
                            {"Remote URL / HTTPS", remote("https", p.session)},
                            {"Timeout", "2h0m0s @ " + common::FormatRfc1123Local(kNow + 2h)}}));
  // The plan's "2h" must reach the timer as well as the "Timeout" row, where it is shown as 2h0m0s
  // with the end time kNow + 2h.
  EXPECT_EQ(world.session_timer, std::chrono::nanoseconds(2h));
}

TEST(Publish, RegisteredSummaryShowsTheBalanceInsteadOfTheDataLimit) {
  FakeWorld world;
  auto valid_till = kNow + 240h;
  world.plan = test::registeredPlan(valid_till);
  Published p;
  p.publish(world, "http://localhost:8080", true);
  EXPECT_TRUE(world.exits.empty()) << p.err.str();
  // A logged-in user is asked for "plan" instead of "unregistered plan", and the reporter starts
  // right after the limiters.
  EXPECT_EQ(world.steps, (std::vector<std::string>{"plan", "limiters", "reporter", "server", "free tier config",
                                                   "session timer", "run"}));
  // The validity and two balances stand where the data limit was: 3 << 30 bytes read "3 GiB" and 1
  // << 29 bytes read "512 MiB".
  EXPECT_EQ(p.rows(), (Rows{{"Plan Name", "Pro"},
                            {"Valid Till", common::FormatRfc1123Local(valid_till)},
                            {"Data Balance", "3 GiB"},
                            {"Extra Data Balance", "512 MiB"},
                            {"Bandwidth", "1MB"},
                            {"Local URL", "http://localhost:8080"},
                            {"Remote URL / HTTP", remote("http", p.session)},
                            {"Remote URL / HTTPS", remote("https", p.session)},
                            {"Timeout", "2h0m0s @ " + common::FormatRfc1123Local(kNow + 2h)}}));
}

TEST(Publish, TcpUrlIsServedThroughTheBridgeAndKeepsItsOwnLocalUrl) {
  FakeWorld world;
  Published p;
  PublishFlags flags{.headers = {"host=example.org"}, .token = "t0k", .username = "u", .password = "p",
                     .basic_auth = true, .insecure = true};
  p.publish(world, "tcp://127.0.0.1:22", false, flags);
  // The bridge gets host and port without the tcp scheme.
  EXPECT_EQ(world.bridge_target, "127.0.0.1:22");
  ASSERT_TRUE(world.free_tier_args.has_value());
  const agent::FreeTierArgs& args = *world.free_tier_args;
  EXPECT_EQ(args.bandwidth, "128KB");
  ASSERT_TRUE(args.server.has_value());
  EXPECT_EQ(args.server->Worker, "w1");
  // The tunnel is pointed at the bridge's own listening address, given the http scheme, and not at
  // the tcp service.
  EXPECT_EQ(args.local_address, "http://127.0.0.1:40123");
  EXPECT_TRUE(args.insecure);
  EXPECT_TRUE(args.basic_auth);
  EXPECT_EQ(args.headers, std::vector<std::string>{"host=example.org"});
  EXPECT_EQ((std::tuple{args.token, args.username, args.password}), (std::tuple{"t0k", "u", "p"}));

  auto rows = p.rows();
  // The usual seven rows plus the websocket one. This has to hold before the rows are read by
  // index below.
  ASSERT_EQ(rows.size(), 8u);
  // The user still sees the address as typed; the bridge's address appears only in the next row,
  // with "/ws" added.
  EXPECT_EQ(rows[3], (std::pair<std::string, std::string>{"Local URL", "tcp://127.0.0.1:22"}));
  EXPECT_EQ(rows[4], (std::pair<std::string, std::string>{"Local Websocket URL", "http://127.0.0.1:40123/ws"}));
}

TEST(Publish, SessionTimeFromThePlan) {
  struct Case {
    std::string timeout;
    std::optional<std::chrono::nanoseconds> timer;
  };
  // An empty or unreadable timeout falls back to two hours. Zero or less means no session limit,
  // so the timer is never armed and world.session_timer stays empty.
  for (const Case& c : std::vector<Case>{
           {"", 2h}, {"abc", 2h}, {"45m", 45min}, {"0s", std::nullopt}, {"-1m", std::nullopt}}) {
    FakeWorld world;
    auto plan = test::unregisteredPlan();
    plan.Limits.TimeoutDuration = c.timeout;
    world.unregistered_plan = plan;
    Published p;
    p.publish(world, "http://localhost:8080", false);
    EXPECT_EQ(world.session_timer, c.timer) << c.timeout;
    auto rows = p.rows();
    // "Timeout" is the last row when there is one, so looking at the last key is enough to tell
    // whether it was printed.
    EXPECT_EQ(rows.back().first == "Timeout", c.timer.has_value()) << c.timeout;
  }
}

TEST(Publish, FailuresPrintTheirLineAndStopBeforeTheNextStep) {
  // Each case makes one step fail and lists the steps expected up to and including it. The cases
  // follow the order of the run, so a step that moves shows up as a wrong list.
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> arrange;
    std::string argument;
    bool logged_in;
    std::string line;
    std::vector<std::string> steps;
  };
  // An expired plan stops after "limiters" with no server requested, and a default-made Server
  // counts as an empty answer. The bridge case needs a tcp address, as http never starts a bridge.
  // When the tunnel fails the timer is already armed, because arming comes before the run.
  const std::vector<Case> cases = {
      {"no scheme", [](FakeWorld&) {}, "localhost:8080", false, "invalid local address\n", {}},
      {"registered plan fails", [](FakeWorld& w) { w.plan = Fail("login required"); }, "http://x", true,
       "error on getting user plan details, error:login required\n", {"plan"}},
      {"unregistered plan fails", [](FakeWorld& w) { w.unregistered_plan = Fail("status 500"); }, "http://x", false,
       "error on getting unregistered user plan details, error:status 500\n", {"unregistered plan"}},
      {"expired plan asks for no server", [](FakeWorld& w) { w.plan = test::registeredPlan(kNow - 1s); }, "http://x",
       true, "Plan expired\n", {"plan", "limiters"}},
      {"server fails", [](FakeWorld& w) { w.server_answer = Fail("timeout"); }, "http://x", false,
       "error on getting a server details, error:timeout\n", {"unregistered plan", "limiters", "server"}},
      {"server answered null", [](FakeWorld& w) { w.server_answer = console::Server{}; }, "http://x", false,
       "error on getting a server details, error:server details can not be empty\n",
       {"unregistered plan", "limiters", "server"}},
      {"bridge fails", [](FakeWorld& w) { w.bridge = Fail("address in use"); }, "tcp://127.0.0.1:22", false,
       "error on creating local listening websocket, error:address in use\n",
       {"unregistered plan", "limiters", "server", "bridge"}},
      {"configuration fails", [](FakeWorld& w) { w.free_tier_config = Fail("failed to get location"); }, "http://x",
       false, "error on creating remote connection details, error:failed to get location\n",
       {"unregistered plan", "limiters", "server", "free tier config"}},
      {"tunnel fails", [](FakeWorld& w) { w.run = Fail("login to server failed: EOF"); }, "http://x", false,
       "error on starting the agent, error:login to server failed: EOF\n",
       {"unregistered plan", "limiters", "server", "free tier config", "session timer", "run"}},
  };
  for (const Case& c : cases) {
    FakeWorld world;
    c.arrange(world);
    Published p;
    p.publish(world, c.argument, c.logged_in);
    // The whole text must match, so the empty line that comes before a summary must not appear on
    // a failure.
    EXPECT_EQ(p.err.str(), c.line) << c.name;
    // Exit returns in the fake, so a second entry would show that the code ran on after the first
    // failure.
    EXPECT_EQ(world.exits, std::vector<int>{1}) << c.name;
    EXPECT_EQ(world.steps, c.steps) << c.name;
    // No failure may leave part of a summary on standard output, not even a failed tunnel, whose
    // step is the last one.
    EXPECT_EQ(p.out.str(), "") << c.name;
  }
}

TEST(Publish, ConsoleTableGoesToStandardOutputAfterAnEmptyLineOnStandardError) {
  // No session time is set here, so there must be no "Timeout" row. No output format is given
  // below either, which selects the console table.
  freeTierConfigStruct session{.Plan = test::unregisteredPlan(), .DataLimit = "1GiB", .LocalAddress = "file:///srv"};
  std::ostringstream out, err;
  PrintPublishSummary(session, test::server(), "x1y2z-1-2-3-4", kNow, {.out = &out, .err = &err});
  EXPECT_EQ(err.str(), "\n");
  // RemoteAddress was empty before the call: printing the summary is what fills it from the server
  // and the domain name.
  EXPECT_EQ(session.RemoteAddress, test::server().GetFreeDomain("x1y2z-1-2-3-4"));
  // One line per row, no header, and no "Timeout" without a session time.
  std::istringstream lines(out.str());
  std::vector<std::string> keys;
  // Keys contain single blanks only, and at least three blanks follow each one, so cutting at the
  // first three gives the whole key. The widest, "Remote URL / HTTPS", is followed by exactly
  // three.
  for (std::string line; std::getline(lines, line);) keys.push_back(line.substr(0, line.find("   ")));
  EXPECT_EQ(keys, (std::vector<std::string>{"Plan Name", "Data Limit", "Bandwidth", "Local URL", "Remote URL / HTTP",
                                            "Remote URL / HTTPS"}));
}

}  // namespace
}  // namespace kyr::cli

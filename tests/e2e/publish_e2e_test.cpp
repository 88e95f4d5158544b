// `keloway publish` as a user runs it: the real binary against keloway-devserver, a local
// service on loopback, and curl (or `keloway bind`) reaching it by its public name through the
// public HTTP and HTTPS ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "engine/io/stream.h"
#include "support/child_process.h"
#include "support/conn_echo.h"
#include "support/devserver_fixture.h"
#include "support/keloway_env.h"
#include "support/tcp_test_server.h"
#include "support/temp_dir.h"

namespace kyr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const nlohmann::json kScenario = nlohmann::json::parse(R"({
  "credentials": {"email": "me@example.com", "token": "tok", "agentName": "office"},
  "plan": {"name": "Starter",
           "limits": {"data": "10GiB", "bandwidth": "", "aliveConnection": 50, "connection": 300,
                      "request": 1000, "timeoutDuration": "1h"}},
  "balance": {"validTill": "2030-01-01T00:00:00Z", "dataBalance": 5368709120, "extraDataBalance": 1024},
  "unregisteredPlan": {"name": "unregistered",
                       "limits": {"data": "1GB", "bandwidth": "", "aliveConnection": 50, "connection": 300,
                                  "request": 1000, "timeoutDuration": "1h"}}
})");

// Polls `done` every 50 ms until it holds or `limit` passed.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The value of the summary row `key` in `log` (the table pads its columns), empty when absent.
std::string Row(const std::string& log, const std::string& key) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key + " ")) continue;
    auto first = line.find_first_not_of(' ', key.size());
    auto last = line.find_last_not_of(' ');
    return first == std::string::npos ? "" : line.substr(first, last - first + 1);
  }
  return "";
}

std::string Lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Runs an io_context on its own thread for the in-process LAN services; declared after them,
// so it stops before they go away.
class IoThread {
 public:
  explicit IoThread(asio::io_context& ioc) : ioc_(ioc), work_(asio::make_work_guard(ioc)), thread_([&ioc] { ioc.run(); }) {}
  ~IoThread() {
    ioc_.stop();
    thread_.join();
  }

 private:
  asio::io_context& ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The LAN side of a published http URL. Every answer closes its connection:
//   /bytes/<n>  n bytes of 'x';
//   /stall      kStallSize bytes, but the first request gets only the first kStallSent of them
//               and is then held open;
//   anything else  the request head as the body, so a test sees what reached the service.
class LanHttpService {
 public:
  static constexpr std::size_t kStallSize = 1 << 20;
  static constexpr std::size_t kStallSent = 64 << 10;

  explicit LanHttpService(const asio::any_io_executor& ex)
      : server_(ex, [stalls = stalls_](engine::ConnPtr conn) { return serve(stalls, std::move(conn)); }) {}

  std::string Url() const { return "http://" + server_.Address(); }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<std::atomic<int>> stalls, engine::ConnPtr conn) {
    std::string head;
    std::array<char, 4096> buf;
    while (!Contains(head, "\r\n\r\n")) {
      auto n = co_await conn->Read(std::as_writable_bytes(std::span(buf)));
      if (!n) co_return;
      head.append(buf.data(), *n);
    }
    head.resize(head.find("\r\n\r\n") + 2);
    auto start = head.find(' ') + 1;
    std::string target = head.substr(start, head.find(' ', start) - start);

    std::string body = head;
    std::size_t send = std::string::npos;
    if (target.starts_with("/bytes/")) {
      body.assign(std::stoul(target.substr(7)), 'x');
    } else if (target == "/stall") {
      body.assign(kStallSize, 's');
      if (stalls->fetch_add(1) == 0) send = kStallSent;
    }
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (send != std::string::npos) response.resize(response.size() - body.size() + send);
    if (!co_await conn->Write(std::as_bytes(std::span(response)))) co_return;
    if (send != std::string::npos) {
      while (co_await conn->Read(std::as_writable_bytes(std::span(buf)))) {
      }
    }
    (void)conn->Close();
  }

  std::shared_ptr<std::atomic<int>> stalls_ = std::make_shared<std::atomic<int>>(0);
  TcpTestServer server_;
};

// Sends `data` to 127.0.0.1:`port` and reads as many bytes back; gives what came back.
std::string RoundTrip(std::uint16_t port, const std::string& data) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string back;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size())) {
    std::array<char, 16384> buf;
    while (back.size() < data.size()) {
      auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      back.append(buf.data(), n);
    }
  }
  ::close(fd);
  return back;
}

struct HttpAnswer {
  int status = 0;    // 0 when curl got no answer
  std::string head;  // status line and headers
  std::string body;
  std::string error;  // curl's own complaint
};

// A running `keloway publish`.
struct Publication {
  std::unique_ptr<ChildProcess> process;
  fs::path log;
  std::string host;  // the public host name from the summary; empty when none came
  std::string Log() const { return LogTail(log, 1 << 20); }
};

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override { setScenario(kScenario); }

  void setScenario(nlohmann::json scenario) {
    scenario["server"] = env_.ServerRecord();
    scenario_ = scenario;
    server_.SetScenario(scenario);
  }
  void setUnregisteredLimits(const nlohmann::json& limits) {
    auto scenario = scenario_;
    scenario["unregisteredPlan"]["limits"].update(limits);
    setScenario(scenario);
  }

  std::string publicUrl(const std::string& host, bool https, const std::string& path = "/") const {
    return (https ? "https://" : "http://") + host + ":" +
           std::to_string(https ? server_.VhostHttpsPort() : server_.VhostHttpPort()) + path;
  }

  HttpAnswer fetch(const std::string& url, std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-i", "--max-time", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    auto run = env_.RunOther(argv);
    HttpAnswer answer{.error = run.err};
    auto end = run.out.find("\r\n\r\n");
    if (!run.out.starts_with("HTTP/") || end == std::string::npos) return answer;
    answer.status = std::atoi(run.out.c_str() + run.out.find(' ') + 1);
    answer.head = run.out.substr(0, end + 2);
    answer.body = run.out.substr(end + 4);
    return answer;
  }

  // Starts `keloway publish <args>`, waits for its summary and, with `wait_served`, until the
  // tunnel server routes its public name (an answer other than the server's own 404).
  Publication publish(std::vector<std::string> args, bool wait_served = true) {
    Publication p;
    p.log = work_.Path() / ("publish-" + std::to_string(++publications_) + ".log");
    args.insert(args.begin(), "publish");
    p.process = env_.Start(args, p.log);
    PollUntil(
        [&] {
          if (auto url = Row(p.Log(), "Remote URL / HTTPS"); url.starts_with("https://")) p.host = url.substr(8);
          return !p.host.empty() || !p.process->Running();
        },
        20s);
    if (p.host.empty()) return p;
    env_.AddHost(p.host);
    if (wait_served) {
      PollUntil(
          [&] {
            auto answer = fetch(publicUrl(p.host, false));
            return !(answer.status == 404 && answer.body.starts_with("no proxy serves host"));
          },
          15s);
    }
    return p;
  }

  KelowaySite site_;
  DevServer server_{KYR_DEVSERVER_BINARY, kScenario, site_.ServerOptions()};
  KelowayEnv env_{KYR_KELOWAY_BINARY, server_, site_};
  nlohmann::json scenario_;
  TempDir work_;
  int publications_ = 0;

  asio::io_context ioc_;
  LanHttpService service_{ioc_.get_executor()};
  TcpTestServer echo_{ioc_.get_executor(), kyr::test::EchoUntilEnd};
  IoThread io_{ioc_};
};

TEST_F(PublishTest, HttpServiceThroughBothPublicPortsWithHeaderRules) {
  const std::string local = service_.Url();
  auto p = publish({"  " + local + " ", "--header", "X-Team=blue", "--header", "X-Query=a=b", "--header", "NoValue"});
  ASSERT_FALSE(p.host.empty()) << p.Log();
  EXPECT_TRUE(p.host.ends_with("-127-0-0-1." + site_.FreeTierDomain())) << p.host;

  // Without login the unregistered plan applies; the local URL is the trimmed argument.
  const std::string log = p.Log();
  EXPECT_EQ(Row(log, "Plan Name"), "unregistered") << log;
  EXPECT_EQ(Row(log, "Data Limit"), "1GB") << log;
  EXPECT_EQ(Row(log, "Local URL"), local) << log;
  EXPECT_EQ(Row(log, "Remote URL / HTTP"), "http://" + p.host) << log;
  EXPECT_TRUE(Row(log, "Timeout").starts_with("1h0m0s @ ")) << log;
  EXPECT_FALSE(Contains(log, "Data Balance")) << log;

  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    auto answer = fetch(publicUrl(p.host, https, "/hello?x=1"));
    ASSERT_EQ(answer.status, 200) << answer.error << answer.head << answer.body;
    EXPECT_TRUE(answer.body.starts_with("GET /hello?x=1 HTTP/1.1\r\n")) << answer.body;
    // The service sees the public name, and the rules split at the first "=".
    EXPECT_TRUE(Contains(Lower(answer.body), "host: " + p.host)) << answer.body;
    EXPECT_TRUE(Contains(answer.body, "X-Team: blue\r\n")) << answer.body;
    EXPECT_TRUE(Contains(answer.body, "X-Query: a=b\r\n")) << answer.body;
    EXPECT_FALSE(Contains(answer.body, "NoValue")) << answer.body;
    EXPECT_TRUE(Contains(Lower(answer.head), "keloway-agent-wan-ip:")) << answer.head;
    EXPECT_TRUE(Contains(Lower(answer.head), "keloway-agent-lan-ip:")) << answer.head;
  }
  EXPECT_TRUE(p.process->Running()) << p.Log();
}

TEST_F(PublishTest, LanServiceDownGivesBadGatewayAndTheAgentStaysUp) {
  auto p = publish({"http://127.0.0.1:" + std::to_string(FreeLoopbackPort())});
  ASSERT_FALSE(p.host.empty()) << p.Log();
  for (bool https : {false, true}) {
    auto answer = fetch(publicUrl(p.host, https, "/x"));
    EXPECT_EQ(answer.status, 502) << answer.error << answer.head << answer.body;
  }
  EXPECT_TRUE(p.process->Running()) << p.Log();
}

TEST_F(PublishTest, SelfSignedHttpsServiceNeedsInsecure) {
  const fs::path cert = work_.Path() / "cert.pem", key = work_.Path() / "key.pem";
  ASSERT_EQ(RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
                       "/CN=127.0.0.1 -keyout " + key.string() + " -out " + cert.string() + " 2>/dev/null"),
            0);
  const auto port = FreeLoopbackPort();
  ChildProcess tls_service({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                            cert.string(), "-key", key.string(), "-www", "-quiet"},
                           work_.Path() / "s_server.log");
  ASSERT_TRUE(WaitForLoopbackPort(port, tls_service)) << LogTail(work_.Path() / "s_server.log");

  struct Case {
    bool insecure;
    int status;
  };
  for (const Case& c : {Case{false, 502}, Case{true, 200}}) {
    SCOPED_TRACE(c.insecure ? "--insecure" : "verified");
    std::vector<std::string> args = {"https://127.0.0.1:" + std::to_string(port)};
    if (c.insecure) args.push_back("--insecure");
    auto p = publish(args);
    ASSERT_FALSE(p.host.empty()) << p.Log();
    auto answer = fetch(publicUrl(p.host, true));
    EXPECT_EQ(answer.status, c.status) << answer.error << answer.head << answer.body;
    if (c.status == 200) {
      EXPECT_TRUE(Contains(answer.body, "s_server")) << answer.body;
    }
    EXPECT_TRUE(p.process->Running()) << p.Log();
  }
}

TEST_F(PublishTest, FileUrlServesListingAndFilesToALoggedInUser) {
  const fs::path root = work_.Path() / "share";
  fs::create_directories(root / "docs");
  std::ofstream(root / "a.txt") << "hello from a file\n";
  env_.WriteCredentials("me@example.com", "tok", "office");

  auto p = publish({"file://" + root.string()});
  ASSERT_FALSE(p.host.empty()) << p.Log();
  const std::string log = p.Log();
  EXPECT_EQ(Row(log, "Plan Name"), "Starter") << log;
  EXPECT_EQ(Row(log, "Valid Till"), "Tue, 01 Jan 2030 00:00:00 UTC") << log;
  EXPECT_EQ(Row(log, "Extra Data Balance"), "1 KiB") << log;
  EXPECT_FALSE(Row(log, "Data Balance").empty()) << log;
  EXPECT_EQ(Row(log, "Data Limit"), "") << log;

  auto listing = fetch(publicUrl(p.host, true, "/"));
  ASSERT_EQ(listing.status, 200) << listing.error << listing.head << listing.body;
  EXPECT_TRUE(Contains(listing.body, "<a href=\"a.txt\">a.txt</a>")) << listing.body;
  EXPECT_TRUE(Contains(listing.body, "<a href=\"docs/\">docs/</a>")) << listing.body;

  auto file = fetch(publicUrl(p.host, false, "/a.txt"));
  EXPECT_EQ(file.status, 200) << file.error << file.head;
  EXPECT_EQ(file.body, "hello from a file\n");
  EXPECT_EQ(fetch(publicUrl(p.host, false, "/missing.txt")).status, 404);
}

TEST_F(PublishTest, TcpServiceReachedThroughBind) {
  const std::string local = "tcp://127.0.0.1:" + std::to_string(echo_.Port());
  auto p = publish({local, "--token", "s3cret"});
  ASSERT_FALSE(p.host.empty()) << p.Log();
  const std::string log = p.Log();
  EXPECT_EQ(Row(log, "Local URL"), local) << log;
  const std::string ws = Row(log, "Local Websocket URL");
  EXPECT_TRUE(ws.starts_with("http://127.0.0.1:") && ws.ends_with("/ws")) << log;

  const auto bind_port = FreeLoopbackPort();
  auto bind_log = work_.Path() / "bind.log";
  auto bind = env_.Start({"bind", publicUrl(p.host, true, ""), "--local-address",
                          "127.0.0.1:" + std::to_string(bind_port), "--token", "s3cret"},
                         bind_log);
  ASSERT_TRUE(WaitForLoopbackPort(bind_port, *bind)) << LogTail(bind_log);

  // Bytes of every value, more than one read of any hop, on two connections at once.
  std::string data(200 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  std::string other(1000, 'q');
  std::string back_other;
  std::thread second([&] { back_other = RoundTrip(bind_port, other); });
  std::string back = RoundTrip(bind_port, data);
  second.join();
  EXPECT_TRUE(back == data) << back.size() << " of " << data.size() << " bytes\n" << LogTail(bind_log) << p.Log();
  EXPECT_EQ(back_other, other);
  EXPECT_TRUE(p.process->Running()) << p.Log();
}

// Each provider as a browser or a script meets it. Steps run in order with one cookie jar;
// `has` and `lacks` look at the whole answer (head and body; the body of a forwarded
// request is the head the service received).
struct Step {
  std::string path;
  std::vector<std::string> curl;
  int status;
  std::vector<std::string> has;
  std::vector<std::string> lacks;
};
struct AccessCase {
  std::string name;
  std::vector<std::string> flags;
  std::vector<Step> steps;
};
void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

const std::vector<AccessCase> kAccessCases = {
    {"Token",
     {"--token", "s3cret"},
     {{"/t", {}, 401, {"401 Unauthorized"}, {"GET /t"}},
      {"/t?kyr-token=wrong", {}, 401, {}, {"GET /t"}},
      {"/t?b=2&kyr-token=s3cret&a=1", {}, 200, {"GET /t?a=1&b=2 HTTP/1.1"}, {"s3cret"}},
      {"/t", {"-H", "kyr-token: s3cret"}, 200, {"GET /t HTTP/1.1"}, {"s3cret"}}}},
    {"LoginPage",
     {"--username", "u", "--password", "p"},
     // The return target travels as base64 of /app?x=1.
     {{"/app?x=1", {}, 200, {"Authentication Required", "value=\"L2FwcD94PTE=\""}, {"GET /app"}},
      {"/app?x=1",
       {"--data-urlencode", "kyr-username=u", "--data-urlencode", "kyr-password=wrong", "--data-urlencode",
        "redirectUrl=L2FwcD94PTE="},
       200,
       {"Authentication Required"},
       {"Set-Cookie", "GET /app"}},
      {"/app?x=1",
       {"--data-urlencode", "kyr-username=u", "--data-urlencode", "kyr-password=p", "--data-urlencode",
        "redirectUrl=L2FwcD94PTE="},
       303,
       {"Location: /app?x=1\r\n", "_kyr_auth="},
       {}},
      {"/app?x=1", {}, 200, {"GET /app?x=1 HTTP/1.1", "_kyr_auth="}, {"Authentication Required"}}}},
    {"BasicAuth",
     {"--username", "u", "--password", "p", "--basic-auth"},
     {{"/b", {}, 401, {"Basic realm=\"Enter username and password\"", "401 Unauthorized"}, {"GET /b"}},
      {"/b", {"-u", "u:wrong"}, 401, {}, {"GET /b"}},
      {"/b", {"-u", "u:p"}, 200, {"GET /b HTTP/1.1"}, {"Authorization"}}}},
};

class PublishAccessTest : public PublishTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(PublishAccessTest, GuardsTheService) {
  const AccessCase& c = GetParam();
  std::vector<std::string> args = {service_.Url()};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  auto p = publish(args);
  ASSERT_FALSE(p.host.empty()) << p.Log();
  const std::string jar = (work_.Path() / "cookies").string();
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " " + step.path);
    auto extra = step.curl;
    extra.insert(extra.end(), {"-b", jar, "-c", jar});
    auto answer = fetch(publicUrl(p.host, true, step.path), extra);
    const std::string whole = answer.head + answer.body;
    EXPECT_EQ(answer.status, step.status) << answer.error << whole;
    for (const auto& part : step.has) EXPECT_TRUE(Contains(whole, part)) << part << "\n" << whole;
    for (const auto& part : step.lacks) EXPECT_FALSE(Contains(whole, part)) << part << "\n" << whole;
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, PublishAccessTest, ::testing::ValuesIn(kAccessCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(PublishTest, SessionTimeoutEndsTheRunWithStatusZero) {
  setUnregisteredLimits({{"timeoutDuration", "2s"}});
  auto p = publish({service_.Url()}, false);
  EXPECT_TRUE(Row(p.Log(), "Timeout").starts_with("2s @ ")) << p.Log();
  EXPECT_EQ(p.process->WaitExit(15s), 0) << p.Log();
  EXPECT_TRUE(p.Log().ends_with("connection terminated by session timeout\n")) << p.Log();
}

TEST_F(PublishTest, UsedUpAllowanceEndsTheRunWithStatusOne) {
  setUnregisteredLimits({{"data", "1KB"}});
  auto p = publish({service_.Url()}, false);
  ASSERT_FALSE(p.host.empty()) << p.Log();
  // The first download that gets through uses up the allowance.
  PollUntil(
      [&] {
        (void)fetch(publicUrl(p.host, false, "/bytes/65536"));
        return !p.process->Running();
      },
      20s);
  EXPECT_EQ(p.process->WaitExit(5s), 1) << p.Log();
  EXPECT_TRUE(Contains(p.Log(), "reached the allocated bandwidth, terminating the connection\n")) << p.Log();
}

TEST_F(PublishTest, AgentComesBackAfterTheServerRestarts) {
  auto p = publish({service_.Url()});
  ASSERT_FALSE(p.host.empty()) << p.Log();
  server_.Restart();
  // The client retries until the agent logged in again and registered its proxy anew.
  HttpAnswer retry;
  EXPECT_TRUE(PollUntil(
      [&] {
        retry = fetch(publicUrl(p.host, true, "/bytes/1048576"));
        return retry.status == 200;
      },
      30s))
      << retry.status << " " << retry.error << "\n" << p.Log();
  EXPECT_EQ(retry.body.size(), 1048576u) << retry.error;
  EXPECT_TRUE(p.process->Running()) << p.Log();
  auto frames = server_.TunnelFrames();
  EXPECT_GE(std::ranges::count_if(frames, [](const auto& f) { return f["kind"] == "Login"; }), 2);
}

// The tunnel server dies under a response in flight: that download fails, the agent logs in
// again by itself, and the next request gets its whole answer.
TEST_F(PublishTest, AgentComesBackAfterTheServerRestartsMidDownload) {
  auto p = publish({service_.Url()});
  ASSERT_FALSE(p.host.empty()) << p.Log();
  const std::string url = publicUrl(p.host, false, "/stall");
  const fs::path first = work_.Path() / "first";
  ChildProcess download({"/usr/bin/curl", "-sS", "-o", first.string(), "--resolve",
                         p.host + ":" + std::to_string(server_.VhostHttpPort()) + ":127.0.0.1", url},
                        work_.Path() / "curl.log");
  // The download is under way once its first body bytes arrived; the service holds the rest.
  // Not all of what the service sent need have arrived: a short tail of a body of known length
  // may wait in the agent's output buffer for more. file_size gives -1 for a file that curl has
  // not created yet.
  ASSERT_TRUE(PollUntil(
      [&] {
        std::error_code ec;
        auto size = fs::file_size(first, ec);
        return !ec && size > 0;
      },
      10s))
      << LogTail(work_.Path() / "curl.log");

  server_.Restart();
  EXPECT_NE(download.WaitExit(15s).value_or(-2), 0) << "the cut download cannot look complete";

  // The client retries until the agent logged in again and re-registered its proxy.
  HttpAnswer retry;
  EXPECT_TRUE(PollUntil(
      [&] {
        retry = fetch(url);
        return retry.status == 200;
      },
      30s))
      << retry.status << " " << retry.error << retry.body.substr(0, 200) << "\n" << p.Log();
  EXPECT_EQ(retry.body.size(), LanHttpService::kStallSize) << retry.error << p.Log();
  EXPECT_TRUE(p.process->Running()) << p.Log();
  auto frames = server_.TunnelFrames();
  EXPECT_GE(std::ranges::count_if(frames, [](const auto& f) { return f["kind"] == "Login"; }), 2);
}

// Refused before anything is published: the message, status 1, and no console call for a
// URL that can never work.
TEST_F(PublishTest, RefusesMalformedUrls) {
  struct Case {
    std::string argument;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"localhost:8080", "invalid local address"},
      {"http://", "invalid local address"},
      {"ftp://x", "invalid local address, unsupported scheme \"ftp\" (use http, https, file or tcp)"},
      {"http://127.0.0.1:70000", "invalid local address, port out of range: 70000"},
      {"file:///no/such/directory", "invalid local address, no such directory: /no/such/directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    auto run = env_.Run({"publish", c.argument});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message + "\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(PublishTest, ConsoleDownAtStart) {
  server_.SetConsoleDown(true);
  struct Case {
    bool logged_in;
    std::string message;
  };
  for (const Case& c : {Case{false, "error on getting unregistered user plan details, error:"},
                        Case{true, "error on getting user plan details, error:"}}) {
    SCOPED_TRACE(c.message);
    if (c.logged_in) env_.WriteCredentials("me@example.com", "tok", "office");
    auto run = env_.Run({"publish", service_.Url()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
    EXPECT_GT(run.err.size(), c.message.size() + 1) << "the cause is named";
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace kyr::test

// `keloway start` as a user runs it: the real binary with an agent record of several endpoints,
// served by their public names through keloway-devserver's tunnel, reloaded through the agent
// API, refused at start, and reporting its traffic.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "common/base_encoding.h"
#include "support/keloway_env.h"
#include "support/pebble_fixture.h"
#include "web_peers.h"

namespace kyr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const nlohmann::json kAccount = nlohmann::json::parse(R"({
  "credentials": {"email": "me@example.com", "token": "tok", "agentName": "office"},
  "plan": {"name": "Starter", "allow": {"e2eEncryption": true},
           "limits": {"data": "10GiB", "bandwidth": "10MB", "connection": 1000, "aliveConnection": 100,
                      "request": 1000, "endpoint": 10}},
  "balance": {"validTill": "2030-01-01T00:00:00Z", "dataBalance": 5368709120, "extraDataBalance": 0}
})");
const std::string kApiToken = "api-secret";

// Polls `done` every 50 ms until it holds or `limit` passes.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Fetched {
  int status = 0;  // 0 when curl got no answer
  std::string body;
  std::string error;
};

// An HTTP endpoint of the agent record on <sub>.keloway.test.
nlohmann::json WebEndpoint(const std::string& sub, const std::string& lan, const std::string& prefix = "/") {
  return {{"enabled", true},
          {"type", "http"},
          {"wan", {{"subDomain", sub}, {"domain", "keloway.test"}, {"prefix", prefix}}},
          {"lan", {{"address", lan}}}};
}

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.WriteCredentials("me@example.com", "tok", "office");
    for (const char* sub : {"web", "admin", "home", "files", "sso", "secure", "extra"}) env_.AddHost(std::string(sub) + ".keloway.test");
  }

  // The agent record "office" with `endpoints` and the agent's remote ports.
  nlohmann::json Agent(const nlohmann::json& endpoints, const nlohmann::json& cert_config = nullptr,
                       const nlohmann::json& providers = nullptr) const {
    nlohmann::json agent = {{"id", "ag-1"},
                            {"email", "me@example.com"},
                            {"enabled", true},
                            {"name", "office"},
                            {"endpoints", endpoints},
                            {"agentApi", {{"localAddress", "127.0.0.1:0"}, {"accessToken", kApiToken}}},
                            {"server", env_.AgentServer(agent_port_, end2end_port_)}};
    if (!cert_config.is_null()) agent["certConfig"] = cert_config;
    if (!providers.is_null()) agent["authProviders"] = providers;
    return agent;
  }
  void Serve(const nlohmann::json& agent, nlohmann::json scenario = kAccount) {
    scenario["agent"] = agent;
    server_.SetScenario(scenario);
  }

  // Starts the agent and waits for its started line.
  std::unique_ptr<ChildProcess> StartAgent() {
    auto agent = env_.Start({"start"}, log_);
    EXPECT_TRUE(WaitFor([&] { return AgentLog().find("Agent 'office' started...") != std::string::npos; }))
        << AgentLog();
    return agent;
  }
  std::string AgentLog() const { return ReadFile(log_); }

  // curl with the site's environment; the status comes from -w.
  Fetched Curl(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = env_.RunOther(argv);
    auto cut = run.out.rfind('\n');
    if (cut == std::string::npos) return {0, "", run.err};
    return {std::stoi(run.out.substr(cut + 1)), run.out.substr(0, cut), run.err};
  }
  std::string Public(const std::string& host, const std::string& path, bool https = false) const {
    return (https ? "https://" : "http://") + host + ":" +
           std::to_string(https ? server_.VhostHttpsPort() : server_.VhostHttpPort()) + path;
  }
  // Waits until the tunnel serves `host` (the proxy registers a moment after the started line).
  bool Published(const std::string& url, std::vector<std::string> args = {}) {
    args.push_back(url);
    return WaitFor([&] {
      auto fetched = Curl(args);
      return fetched.status != 0 && fetched.body.find("no proxy serves host") == std::string::npos;
    });
  }
  std::string AgentApi(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(agent_port_) + path;
  }

  // A LAN service that names itself and echoes what it got.
  static LanWebService::Handler Echo(const std::string& name) {
    return [name](const WebRequest& request) {
      return LanWebService::Reply(200, name + " " + std::string(request.method_string()) + " " +
                                           std::string(request.target()) + " " +
                                           std::to_string(request.body().size()));
    };
  }

  KelowaySite site_;
  DevServer server_{KYR_DEVSERVER_BINARY, kAccount, site_.ServerOptions()};
  KelowayEnv env_{KYR_KELOWAY_BINARY, server_, site_};
  TempDir work_;
  fs::path log_ = work_.Path() / "keloway.log";
  unsigned short agent_port_ = FreeLoopbackPort();
  unsigned short end2end_port_ = FreeLoopbackPort();
  LanWebService site_lan_{Echo("site")};
  LanWebService api_lan_{Echo("api")};
};

// Plays an OAuth2 proxy server: "/oauth2/auth" admits visitors with the cookie "sso=ok";
// its other pages answer like a sign-in start and echo the return address they were given.
WebResponse FakeOAuth2(const WebRequest& request) {
  if (request.target() == "/oauth2/auth") {
    bool signed_in = std::string(request[boost::beast::http::field::cookie]).find("sso=ok") != std::string::npos;
    return LanWebService::Reply(signed_in ? 202 : 401, "");
  }
  auto reply = LanWebService::Reply(302, "oauth2 " + std::string(request.target()) + " return=" +
                                             std::string(request["X-Auth-Request-Redirect"]));
  reply.set(boost::beast::http::field::location, "https://idp.example/start");
  return reply;
}

TEST_F(StartTest, WebEndpointsAreServedByTheirPublicNames) {
  LanWebService sso{FakeOAuth2};
  fs::create_directories(work_.Path() / "files");
  std::ofstream(work_.Path() / "files" / "hello.txt") << "hello from files\n";

  nlohmann::json admin = WebEndpoint("admin", site_lan_.Url());
  admin["wan"].update({{"authEnabled", true}, {"authProviderName", "staff"}, {"prefixToBypassAuth", {"/public"}}});
  nlohmann::json guarded = WebEndpoint("sso", site_lan_.Url());
  guarded["wan"].update({{"authEnabled", true}, {"authProviderName", "sso"}});
  nlohmann::json index = WebEndpoint("home", "");
  index["isIndexPage"] = true;
  nlohmann::json endpoints = {{"api", WebEndpoint("web", api_lan_.Url(), "/api")},
                              {"site", WebEndpoint("web", site_lan_.Url())},
                              {"admin", admin},
                              {"sso", guarded},
                              {"home", index},
                              {"files", WebEndpoint("files", "file://" + work_.Path().string(), "/files")}};
  nlohmann::json providers = {
      {"staff", {{"name", "staff"}, {"enabled", true}, {"provider", "basic"},
                 {"config", {{"username", "ann"}, {"password", "pw"}}}}},
      {"sso", {{"name", "sso"}, {"enabled", true}, {"provider", "oauth2_proxy"}, {"config", {{"server", sso.Url()}}}}}};
  Serve(Agent(endpoints, nullptr, providers));
  auto agent = StartAgent();
  ASSERT_TRUE(Published(Public("web.keloway.test", "/"))) << AgentLog();

  struct Case {
    std::string host, path;
    std::vector<std::string> args;
    int status;
    std::string body;  // expected start of the body
  };
  const std::vector<Case> cases = {
      // Two endpoints on one host, told apart by prefix; the prefix is not stripped.
      {"web", "/api/users", {}, 200, "api GET /api/users 0"},
      {"web", "/apiary", {}, 200, "api GET /apiary 0"},
      {"web", "/about", {}, 200, "site GET /about 0"},
      {"web", "/form", {"--data-binary", "abcde"}, 200, "site POST /form 5"},
      // Basic authentication, and its bypass prefix.
      {"admin", "/public/a", {}, 200, "site GET /public/a 0"},
      {"admin", "/secret", {}, 401, ""},
      {"admin", "/secret", {"-u", "ann:wrong"}, 401, ""},
      {"admin", "/secret", {"-u", "ann:pw"}, 200, "site GET /secret 0"},
      // The OAuth2 proxy decides; its own pages are reached without a check.
      {"sso", "/app?x=1", {"-H", "Cookie: sso=ok"}, 200, "site GET /app?x=1 0"},
      {"sso", "/app?x=1", {}, 302, "oauth2 /app?x=1 return=https://sso.keloway.test"},
      {"sso", "/oauth2/start", {}, 302, "oauth2 /oauth2/start return="},
      // A file endpoint under a prefix, which is part of the file's path; beside it no route.
      {"files", "/files/hello.txt", {}, 200, "hello from files\n"},
      {"files", "/other", {}, 404, "404 page not found"},
  };
  for (bool https : {false, true}) {
    for (const auto& c : cases) {
      const std::string host = c.host + ".keloway.test";
      auto args = c.args;
      args.push_back(Public(host, c.path, https));
      auto fetched = Curl(args);
      SCOPED_TRACE((https ? "https " : "http ") + host + c.path);
      EXPECT_EQ(fetched.status, c.status) << fetched.body << fetched.error;
      EXPECT_TRUE(fetched.body.starts_with(c.body)) << fetched.body;
    }
  }

  auto page = Curl({Public("home.keloway.test", "/", true)});
  EXPECT_EQ(page.status, 200);
  for (const char* row : {"https://web.keloway.test/api", "https://admin.keloway.test/", "file://", "Sign Out"})
    EXPECT_NE(page.body.find(row), std::string::npos) << row << "\n" << page.body;
}

// A certificate for secure.keloway.test stored as the agent's files-mode pair, named after the
// base domain as the agent looks it up.
fs::path MakeCertDir(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                          " -subj /CN=secure.keloway.test -addext subjectAltName=DNS:secure.keloway.test"
                          " -keyout " + (dir / "keloway.test.key").string() +
                          " -out " + (dir / "keloway.test.crt").string() + " >/dev/null 2>&1";
  EXPECT_EQ(RunCommand(cmd), 0);
  return dir;
}

nlohmann::json SecureEndpoint(const std::string& lan) {
  auto endpoint = WebEndpoint("secure", lan);
  endpoint["type"] = "end2end";
  return endpoint;
}

TEST_F(StartTest, ReloadServesTheNewEndpointAndKeepsUnchangedProxies) {
  const fs::path certs = MakeCertDir(work_.Path() / "certs");
  const std::string ca = (certs / "keloway.test.crt").string();
  const nlohmann::json cert_config = {{"provider", "ssl"}, {"certDir", certs.string()}};
  nlohmann::json endpoints = {{"site", WebEndpoint("web", site_lan_.Url())}, {"secure", SecureEndpoint(api_lan_.Url())}};
  Serve(Agent(endpoints, cert_config));
  auto agent = StartAgent();
  ASSERT_TRUE(Published(Public("web.keloway.test", "/"))) << AgentLog();

  // The end-to-end endpoint: TLS ends on the agent, reached through the "end2end" remote port.
  const std::string secure = "https://secure.keloway.test:" + std::to_string(end2end_port_) + "/x";
  auto direct = Curl({"--cacert", ca, secure});
  EXPECT_EQ(direct.status, 200) << direct.error << AgentLog();
  EXPECT_EQ(direct.body, "api GET /x 0");
  auto kept = KeptConnection::Tls(end2end_port_, "secure.keloway.test", ca);
  ASSERT_TRUE(kept) << kept.error().Text();
  auto before = (*kept)->Get("secure.keloway.test", "/before");
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(before->body, "api GET /before 0");

  // The agent API refuses requests without the right token, whatever the path.
  for (const std::string path : {"/api/reload", "/api/reload?access_token=wrong", "/nowhere"}) {
    auto refused = Curl({"-k", AgentApi(path)});
    EXPECT_EQ(refused.status, 401) << path;
    EXPECT_EQ(refused.body, "401 Unauthorized") << path;
  }

  // A reload that cannot build the new configuration answers the error and changes nothing.
  auto disabled = Agent(endpoints, cert_config);
  disabled["enabled"] = false;
  nlohmann::json geo_down = kAccount;
  geo_down["responses"]["GET /json"] = {{"status", 500}, {"body", "geo down"}};
  for (const auto& [agent_record, scenario, error] :
       std::vector<std::tuple<nlohmann::json, nlohmann::json, std::string>>{
           {disabled, kAccount, "error:agent 'office' is disabled"}, {Agent(endpoints, cert_config), geo_down, "error:"}}) {
    Serve(agent_record, scenario);
    auto failed = Curl({"-k", AgentApi("/api/reload?access_token=" + kApiToken)});
    EXPECT_EQ(failed.status, 400) << failed.body;
    EXPECT_TRUE(failed.body.starts_with(error)) << failed.body;
    EXPECT_EQ(Curl({Public("web.keloway.test", "/still", true)}).body, "site GET /still 0");
  }
  ASSERT_TRUE(agent->Running()) << AgentLog();

  endpoints["extra"] = WebEndpoint("extra", api_lan_.Url());
  Serve(Agent(endpoints, cert_config));
  auto reload = Curl({"-k", AgentApi("/api/reload?access_token=" + kApiToken)});
  EXPECT_EQ(reload.status, 200) << reload.body;
  EXPECT_EQ(reload.body, "reload success");

  ASSERT_TRUE(Published(Public("extra.keloway.test", "/"))) << AgentLog();
  EXPECT_EQ(Curl({Public("extra.keloway.test", "/new", true)}).body, "api GET /new 0");
  EXPECT_EQ(Curl({Public("web.keloway.test", "/old", true)}).body, "site GET /old 0");
  // The end-to-end proxy did not change, so its connection lives on.
  auto after = (*kept)->Get("secure.keloway.test", "/after");
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->body, "api GET /after 0");

  auto listing = Curl({"-k", AgentApi("/api/cert?access_token=" + kApiToken)});
  ASSERT_EQ(listing.status, 200) << listing.body;
  auto files = nlohmann::json::parse(listing.body, nullptr, false);
  ASSERT_TRUE(files.is_array() && files.size() == 2) << listing.body;
  EXPECT_EQ(files[0]["fileName"], "keloway.test.crt");
  EXPECT_EQ(files[0]["fullPath"], certs.string() + "/keloway.test.crt");
  EXPECT_EQ(files[0]["certDir"], certs.string());
  EXPECT_EQ(files[0]["data"], common::Base64Encode(ReadFile(certs / "keloway.test.crt")));
  EXPECT_EQ(files[0]["error"], "");
  EXPECT_EQ(files[1]["fileName"], "keloway.test.key");
  EXPECT_TRUE(agent->Running());
}

TEST_F(StartTest, AcmeEndpointGetsItsCertificateThroughTheTunnel) {
  // The authority validates TLS-ALPN-01 on the public end-to-end port, so the challenge
  // travels the tunnel to the agent like any visitor.
  PebbleFixture pebble({.tls_port = end2end_port_, .nonce_reject_percent = 5});
  ASSERT_EQ(pebble.Error(), "");
  env_.TrustAlso(pebble.ApiCaFile());
  const nlohmann::json cert_config = {{"provider", "acme"},
                                      {"certDir", (work_.Path() / "acme").string()},
                                      {"email", "ops@keloway.test"},
                                      {"directory", pebble.DirectoryUrl()}};
  Serve(Agent({{"secure", SecureEndpoint(site_lan_.Url())}}, cert_config));
  auto agent = StartAgent();

  const std::string secure = "https://secure.keloway.test:" + std::to_string(end2end_port_) + "/acme";
  Fetched fetched;
  // The first handshakes wait for the issuance; the tunnel proxy may register a moment late.
  WaitFor([&] { return (fetched = Curl({"--cacert", pebble.IssuerRootFile(), secure})).status == 200; }, 60s);
  EXPECT_EQ(fetched.status, 200) << fetched.error << AgentLog();
  EXPECT_EQ(fetched.body, "site GET /acme 0");
}

struct RefusedStart {
  std::string name;
  std::function<void(nlohmann::json& scenario)> change;
  bool console_down;
  std::string err;  // expected start of standard error
};

void PrintTo(const RefusedStart& start, std::ostream* os) { *os << start.name; }

class StartRefusedTest : public StartTest, public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(StartRefusedTest, EndsWithStatusOneBeforeTheTunnel) {
  nlohmann::json scenario = kAccount;
  scenario["agent"] = Agent({{"site", WebEndpoint("web", site_lan_.Url())}});
  GetParam().change(scenario);
  server_.SetScenario(scenario);
  if (GetParam().console_down) {
    server_.SetConsoleDown(true);
    ASSERT_TRUE(WaitFor([&] { return Curl({env_.ConsoleUrl() + "/api/agentaccess/zone"}).status == 0; }));
  }

  auto run = env_.Run({"start"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with(GetParam().err)) << run.err;
  EXPECT_EQ(run.err.find("started"), std::string::npos) << run.err;
  EXPECT_TRUE(server_.TunnelFrames().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Start, StartRefusedTest,
    ::testing::Values(
        RefusedStart{"ExpiredPlan", [](auto& s) { s["balance"]["validTill"] = "2020-01-01T00:00:00Z"; }, false,
                     "Plan expired\n"},
        RefusedStart{"DisabledAgent", [](auto& s) { s["agent"]["enabled"] = false; }, false,
                     "error on getting agent configurations, error:agent 'office' is disabled\n"},
        RefusedStart{"NoAgentRecord", [](auto& s) { s.erase("agent"); }, false,
                     "error on getting agent configurations, error:"},
        RefusedStart{"ConsoleDown", [](auto&) {}, true, "error on getting user plan details, error:"}),
    [](const auto& info) { return info.param.name; });

// Waits for the first report, 45 seconds after start: the one test here that takes that long.
TEST_F(StartTest, FirstReportCarriesTheTrafficAndAnExpiredAnswerEndsTheAgent) {
  nlohmann::json scenario = kAccount;
  scenario["expireAfterReports"] = 0;  // the first report is answered with an expired plan
  Serve(Agent({{"site", WebEndpoint("web", site_lan_.Url())}}), scenario);
  auto started = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [this] { return env_.Run({"start"}); });

  // Measured by the agent: request bodies by their declared length, response bodies as sent.
  // The tunnel's own "no proxy" answers while the agent registers are not the agent's traffic.
  std::size_t in = 0, out = 0;
  auto count = [&](const Fetched& fetched) {
    if (fetched.status == 200 && fetched.body.starts_with("site ")) out += fetched.body.size();
    return fetched.status == 200;
  };
  ASSERT_TRUE(WaitFor([&] { return count(Curl({Public("web.keloway.test", "/probe")})); })) << "agent did not publish";
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/upload", std::string(70000, 'u')}, {"/a", ""}, {"/bb", "xyz"}}) {
    auto fetched = body.empty() ? Curl({Public("web.keloway.test", path)})
                                : Curl({"--data-binary", body, Public("web.keloway.test", path, true)});
    ASSERT_TRUE(count(fetched)) << fetched.status << fetched.error;
    in += body.size();
  }

  ASSERT_EQ(run.wait_for(100s), std::future_status::ready);
  auto result = run.get();
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.ends_with("Plan expired\n")) << result.err;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 44s);

  auto reports = server_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["report"]["totalTrafficIn"], in);
  EXPECT_EQ(reports[0]["report"]["totalTrafficOut"], out);
}

}  // namespace
}  // namespace kyr::test

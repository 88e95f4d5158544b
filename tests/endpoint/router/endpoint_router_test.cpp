// Routers over real endpoints: LAN services on loopback ports, a served directory, a TCP
// service behind its WebSocket bridge, every auth provider type with a real OAuth2 server
// stand-in, and the middleware chain around the router.
#include "endpoint/router/endpoint_router.h"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "bridge/bridge_fixture.h"
#include "common/base_encoding.h"
#include "endpoint/auth/loopback_server.h"
#include "router_fixture.h"
#include "support/temp_dir.h"

namespace kyr::endpoint::router {
namespace {

using auth::LoopbackServer;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// An absent field gives "-", which keeps it apart from a field that is present but empty in the
// bodies the tests compare.
std::string header(const http::Request& req, std::string_view name) {
  auto it = req.head.find(name);
  return it == req.head.end() ? "-" : std::string(it->value());
}

// A LAN service that answers with what it received: "<name> <target> auth=<Authorization>
// g=<X-Global> l=<X-Local>".
std::unique_ptr<LoopbackServer> LanService(std::string name) {
  return std::make_unique<LoopbackServer>(
      http::HandlerFunc([name](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
        // Echoing target and fields lets a test see what the router really forwarded, by comparing
        // one string.
        co_await http::WriteResponse(w, name + " " + std::string(req.Target()) + " auth=" + header(req, "Authorization") +
                                            " g=" + header(req, "X-Global") + " l=" + header(req, "X-Local"));
      }));
}

// Plays an OAuth2 proxy server: "<prefix>/auth" admits requests carrying "X-Signed-In: yes";
// every other path answers "oauth2 <target> redirect=<X-Auth-Request-Redirect>".
class FakeOAuth2Server {
 public:
  // The handler uses this object through its address, so the object must stay in place while the
  // server runs.
  FakeOAuth2Server()
      : server_(http::HandlerFunc([this](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
          std::string target(req.Target());
          // Matching only the ending makes the check work under any prefix, such as "/oauth2/auth"
          // or "/sso/auth".
          if (target.ends_with("/auth")) {
            // Refused checks count too, so the total tells how often the router asked, not how
            // often it was let in.
            ++checks_;
            w.WriteHeader(header(req, "X-Signed-In") == "yes" ? 202 : 401);
            co_return;
          }
          co_await http::WriteResponse(w, "oauth2 " + target + " redirect=" + header(req, "X-Auth-Request-Redirect"));
        })) {}

  std::string Url() const { return server_.Url(); }
  int Checks() const { return checks_; }

 private:
  // Declared before the server, so the counter exists before the first request can arrive and is
  // destroyed only after the server.
  std::atomic<int> checks_{0};
  LoopbackServer server_;
};

class EndpointRouterTest : public RouterFixture {
 protected:
  // The initializer runs for each test's own fixture object, so no LAN service is shared between
  // tests.
  std::unique_ptr<LoopbackServer> lan_ = LanService("lan");
};

TEST_F(EndpointRouterTest, ServesEachKindOfBaseHandler) {
  test::TempDir dir;
  std::ofstream(dir.Path() / "a.txt") << "file A";
  EndpointMap endpoints{
      {"web", MakeEndpoint("web.example.com", "", lan_->Url() + "/base")},
      {"files", MakeEndpoint("files.example.com", "/", "file://" + dir.Path().string())},
      {"home", MakeEndpoint("home.example.com", "", "")},
      {"off", MakeEndpoint("off.example.com", "/", lan_->Url())},
      {"ftp", MakeEndpoint("ftp.example.com", "/", "ftp://192.168.1.5/")},
  };
  // Header rules and the index page and enabled flags are set on the map entries, which has to
  // happen before the router is built from the map.
  endpoints["web"].Lan.Headers = {{"X-Local", "l1"}};
  endpoints["home"].IsIndexPage = true;
  endpoints["off"].Enabled = false;
  auto router = MustBuild(endpoints, {}, {{"X-Global", "g1"}});

  // Reverse proxy: base path joined, both header rule sets applied, agent addresses added.
  auto web = Get(router, "web.example.com", "/app?x=1");
  EXPECT_EQ(web.status, 200u);
  // "/base" from the endpoint's address is joined with "/app?x=1". The global rule supplies g1 and
  // the endpoint's own rule l1, and "-" shows that no Authorization was sent on.
  EXPECT_EQ(web.body, "lan /base/app?x=1 auth=- g=g1 l=l1");
  EXPECT_EQ(web.Field("Keloway-Agent-Wan-Ip"), kWanIp);
  EXPECT_EQ(web.Field("Keloway-Agent-Lan-Ip"), kLanIp);

  // File browser: the full request path below the directory.
  auto file = Get(router, "files.example.com", "/a.txt");
  EXPECT_EQ(file.status, 200u);
  EXPECT_EQ(file.body, "file A");
  EXPECT_EQ(file.Field("Keloway-Agent-Lan-Ip"), kLanIp);

  // Index page: every endpoint, the disabled one too.
  auto home = Get(router, "home.example.com", "/anything");
  EXPECT_EQ(home.status, 200u);
  EXPECT_EQ(home.Field("Content-Type"), "text/html; charset=utf-8");
  for (const char* name : {"web", "files", "home", "off", "ftp"}) {
    EXPECT_NE(home.body.find("<td>" + std::string(name) + "</td>"), std::string::npos) << name;
  }

  // A disabled endpoint has no route.
  EXPECT_EQ(Get(router, "off.example.com", "/").status, 404u);

  // A target the proxy cannot speak to fails per request, as a proxy error.
  EXPECT_EQ(Get(router, "ftp.example.com", "/").status, 502u);
  // Only the ftp request may have logged an error, so the requests to the other endpoints went
  // through without one.
  ASSERT_EQ(proxy_errors_.size(), 1u);
  EXPECT_TRUE(proxy_errors_[0].starts_with("http: proxy error: ")) << proxy_errors_[0];
}

TEST_F(EndpointRouterTest, FileEndpointsShareTheGivenPoolInsteadOfStartingThreads) {
  // Linux lists one entry per thread of the process in this directory, so the distance is the
  // current thread count.
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  test::TempDir dir;
  std::ofstream(dir.Path() / "a.txt") << "file A";
  EndpointMap endpoints;
  for (int i = 0; i < 10; ++i) {
    endpoints["files" + std::to_string(i)] =
        MakeEndpoint("f" + std::to_string(i) + ".example.com", "/", "file://" + dir.Path().string());
  }
  // Created before the first count, so its single thread is included in both counts and the build
  // itself must add none.
  auto pool = std::make_shared<asio::thread_pool>(1);
  auto services = Services();
  services.file_pool = pool;
  auto before = threads();
  // Called directly, because this test passes its own services with the pool filled in.
  auto router = GetProxyMultipleEndpoints(endpoints, {}, {}, services);
  ASSERT_TRUE(router) << router.error().Text();
  // Ten file endpoints used to mean ten pools of four threads each.
  EXPECT_EQ(threads(), before);
  // Reading through one of the ten endpoints shows that the shared thread really does the file
  // work.
  EXPECT_EQ(Get(*router, "f7.example.com", "/a.txt").body, "file A");
}

TEST_F(EndpointRouterTest, TcpEndpointReachesItsServiceThroughTheBridge) {
  // The service greets with 14 bytes before the client sends anything, then echoes, so both
  // directions can be checked.
  test::TcpTestServer ssh(ioc_.get_executor(), test::EchoHandler("SSH-2.0-test\r\n"));
  auto router = MustBuild({{"ssh", MakeEndpoint("ssh.example.com", "/", "tcp://" + ssh.Address())}});
  // The store is looked up by endpoint name, and building the router alone must have put the entry
  // there.
  auto entry = bridges_->Find("ssh");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->TCPAddress, ssh.Address());
  // The bridge's WebSocket side has to listen on loopback, where only the local router reaches it.
  EXPECT_TRUE(entry->WebsocketAddress.starts_with("127.0.0.1:"));

  auto server = http::Server::Make(router);
  test::TcpTestServer front(ioc_.get_executor(), [server](engine::ConnPtr c) { return server->ServeConn(c); });

  test::RunCoroutine(ioc_, [&]() -> asio::awaitable<void> {
    websocket::stream<beast::tcp_stream> ws(ioc_);
    auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), front.Port()), kUseTuple);
    CO_ASSERT_FALSE(cec);
    // Adds an Origin that names the requested host, as a browser sends with a page's own
    // WebSocket.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::origin, "https://ssh.example.com"); }));
    // Bytes of a TCP stream need not be valid UTF-8, which text messages require.
    ws.binary(true);
    websocket::response_type res;
    auto [hec] = co_await ws.async_handshake(res, "ssh.example.com:443", "/ws", kUseTuple);
    CO_ASSERT_FALSE(hec);
    EXPECT_EQ(res.result_int(), 101u);
    EXPECT_EQ(res["Keloway-Agent-Wan-Ip"], kWanIp);

    // TCP keeps no message borders, so the greeting or the echo may arrive in several WebSocket
    // messages. They are collected here until the expected number of bytes is reached.
    std::string received;
    auto readSome = [&]() -> asio::awaitable<bool> {
      beast::flat_buffer buf;
      auto [rec, n] = co_await ws.async_read(buf, kUseTuple);
      if (rec) co_return false;
      received += beast::buffers_to_string(buf.data());
      co_return true;
    };
    while (received.size() < 14) CO_ASSERT_TRUE(co_await readSome());
    EXPECT_EQ(received, "SSH-2.0-test\r\n");
    // Drops the greeting, so that the size test of the next loop counts echoed bytes only.
    received.clear();
    std::string hello(100000, 'h');
    auto [wec, wn] = co_await ws.async_write(asio::buffer(hello), kUseTuple);
    CO_ASSERT_FALSE(wec);
    while (received.size() < hello.size()) CO_ASSERT_TRUE(co_await readSome());
    EXPECT_EQ(received, hello);
    auto [clec] = co_await ws.async_close(websocket::close_code::normal, kUseTuple);
    EXPECT_FALSE(clec);
  }());
  // The bridge serves only "/ws".
  EXPECT_EQ(Get(router, "ssh.example.com", "/other").body, "404 page not found\n");
  server->Close();
}

// Endpoints sharing one host: longer prefixes first, then endpoint names; an endpoint's bypass
// prefixes come before its own route even when shorter.
struct OrderCase {
  std::string name;
  std::string target;
  // The service's name, which is the first word of its answer.
  std::string served_by;
};

class OverlappingEndpointsTest : public RouterFixture, public ::testing::WithParamInterface<OrderCase> {
 protected:
  // Static, so the cases of the suite share one set of services. They are started once in
  // SetUpTestSuite and released in TearDownTestSuite, before static objects are destroyed.
  static inline std::map<std::string, std::unique_ptr<LoopbackServer>> services_;
  static void SetUpTestSuite() {
    for (const char* name : {"zeta", "alpha", "beta", "gamma"}) services_[name] = LanService(name);
  }
  static void TearDownTestSuite() { services_.clear(); }
};

TEST_P(OverlappingEndpointsTest, PicksTheRoute) {
  const std::string host = "shared.example.com";
  // "/api/x" matches the root route of zeta and the "/api" of alpha and beta. The longer prefix
  // beats the root, and alpha beats beta by name. For "/app/admin/x" gamma's bypass "/app" is
  // tried before its own, longer route.
  EndpointMap endpoints{
      {"zeta", MakeEndpoint(host, "", services_["zeta"]->Url())},
      {"beta", MakeEndpoint(host, "/api", services_["beta"]->Url())},
      {"alpha", MakeEndpoint(host, "/api", services_["alpha"]->Url())},
      {"gamma", WithAuth(MakeEndpoint(host, "/app/admin", services_["gamma"]->Url()), "basic", {"/app", "/public"})},
  };
  // The requests carry no credentials, so an answer from gamma also proves that its bypass was
  // taken and not the protected route.
  AuthProviderMap providers{{"basic", MakeProvider("basic", {{"username", "u"}, {"password", "p"}})}};
  auto router = MustBuild(endpoints, providers);
  const auto& c = GetParam();
  auto r = Get(router, host, c.target);
  // The added space makes the whole name count, and a 401 from the provider would fail here as
  // well.
  EXPECT_TRUE(r.body.starts_with(c.served_by + " ")) << r.status << " " << r.body;
}

// GoogleTest builds the test names from the last argument, so each case name must be unique and
// use only letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, OverlappingEndpointsTest,
                         ::testing::ValuesIn(std::vector<OrderCase>{
                             {"LongerPrefixWins", "/api/x", "alpha"},
                             {"SamePrefixGoesByName", "/api", "alpha"},
                             {"RootTakesTheRest", "/x", "zeta"},
                             {"BypassLongerThanRoot", "/public/a", "gamma"},
                             {"BypassShorterThanOwnPrefixStillFirst", "/app/admin/x", "gamma"},
                             {"BypassIsAPlainPrefix", "/apple", "gamma"},
                         }),
                         [](const auto& info) { return info.param.name; });

// One endpoint protected by a provider; the request and what comes back.
struct ProviderCase {
  std::string name;
  std::string provider_name;                        // the endpoint's provider
  std::string type;                                 // the provider's type; empty: not in the map
  std::string config;                               // JSON; "{oauth2}" stands for the server's URL
  // Parsed as JSON only after the placeholder has been filled in.
  std::string target;
  // Raw header lines, each with its own line ending, or empty for none.
  std::string headers;
  unsigned status;
  std::string body;  // expected body, or its beginning when it ends in "..."
};

class ProviderTest : public EndpointRouterTest, public ::testing::WithParamInterface<ProviderCase> {
 protected:
  // Each case has its own server, so the checks counted in one do not carry over to another.
  FakeOAuth2Server oauth2_server_;
};

TEST_P(ProviderTest, Answers) {
  const auto& c = GetParam();
  AuthProviderMap providers;
  // An empty type leaves the provider map empty, so the endpoint names a provider that does not
  // exist.
  if (!c.type.empty()) {
    std::string config = c.config;
    // The server's URL is known only at run time, so the settings carry a placeholder; 8 is the
    // length of "{oauth2}".
    if (auto at = config.find("{oauth2}"); at != std::string::npos) config.replace(at, 8, oauth2_server_.Url());
    providers[c.provider_name] = MakeProvider(c.type, nlohmann::json::parse(config));
  }
  // Every case has the same bypass prefix, so a target under "/public" must get through whatever
  // the provider does.
  auto router = MustBuild(
      {{"app", WithAuth(MakeEndpoint("app.example.com", "/", lan_->Url()), c.provider_name, {"/public"})}}, providers);
  auto r = Get(router, "app.example.com", c.target, c.headers);
  EXPECT_EQ(r.status, c.status) << r.body;
  // The three dots are cut off before the comparison, so "<!DOCTYPE html>..." only asks how the
  // page begins.
  if (c.body.ends_with("...")) {
    EXPECT_TRUE(r.body.starts_with(c.body.substr(0, c.body.size() - 3))) << r.body;
  } else {
    EXPECT_EQ(r.body, c.body);
  }
}

// These strings are defined above the table that uses them, because objects in one source file are
// initialized in the order of their definitions.
const std::string kBasic = R"({"username": "ann", "password": "s3cret"})";
const std::string kPage = R"({"username": "ann", "password": "s3cret", "cookie": {"secret": "k"}})";
const std::string kToken = R"({"authToken": "t0k"})";
const std::string kOAuth2 = R"({"server": "{oauth2}"})";

// "auth=-" in admitted cases shows that the login did not travel on to the service, and
// "kyr-token=t0k&a=1" must arrive as "a=1". When the OAuth2 check answers 401, the client gets the
// OAuth2 server's own answer, hence status 200. A provider that is missing, of unknown type or
// with settings that do not decode does not fail the build: protected paths answer 500 with its
// name and the problem, while bypass paths still work.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderTest,
    ::testing::ValuesIn(std::vector<ProviderCase>{
        {"BasicRefuses", "b", "basic", kBasic, "/x", "", 401, "401 Unauthorized"},
        {"BasicAdmitsWithoutPassingCredentials", "b", "basic", kBasic, "/x",
         "Authorization: Basic " + common::Base64Encode("ann:s3cret") + "\r\n", 200, "lan /x auth=- g=- l=-"},
        {"BypassPrefixSkipsAuth", "b", "basic", kBasic, "/public/a", "", 200, "lan /public/a auth=- g=- l=-"},
        {"AuthPageShowsLogin", "p", "auth_page", kPage, "/x", "", 200, "<!DOCTYPE html>..."},
        {"AuthPageNonBrowserLogin", "p", "auth_page", kPage, "/x",
         "kyr-authentication: " + common::Base64Encode("ann:s3cret") + "\r\nkyr-no-auth-cookie: true\r\n", 200,
         "lan /x auth=- g=- l=-"},
        {"TokenRefuses", "t", "auth_token", kToken, "/x?kyr-token=bad", "", 401, "401 Unauthorized"},
        {"TokenAdmitsAndIsRemoved", "t", "auth_token", kToken, "/x?kyr-token=t0k&a=1", "", 200,
         "lan /x?a=1 auth=- g=- l=-"},
        {"OAuth2Admits", "o", "oauth2_proxy", kOAuth2, "/x", "X-Signed-In: yes\r\n", 200, "lan /x auth=- g=- l=-"},
        {"OAuth2SendsToSignIn", "o", "oauth2_proxy", kOAuth2, "/x?b=2", "", 200,
         "oauth2 /x?b=2 redirect=https://app.example.com/x?b=2"},
        {"OAuth2PrefixRouteReachesServer", "o", "oauth2_proxy", kOAuth2, "/oauth2/start", "", 200,
         "oauth2 /oauth2/start redirect=-"},
        {"OAuth2CustomPrefix", "o", "oauth2_proxy", R"({"server": "{oauth2}", "proxyPrefix": "/sso"})",
         "/sso/callback", "", 200, "oauth2 /sso/callback redirect=-"},
        {"MissingProvider", "ghost", "", "", "/x", "", 500,
         "Problem with authentication handler, name:ghost, problem:not available"},
        {"MissingProviderKeepsBypass", "ghost", "", "", "/public/x", "", 200, "lan /public/x auth=- g=- l=-"},
        {"UnknownType", "l", "ldap", "{}", "/x", "", 500,
         "Problem with authentication handler, name:l, problem:not available"},
        {"AuthPageSettingsDoNotDecode", "p", "auth_page", R"({"otp": {"digits": "six"}})", "/x", "", 500,
         "Problem with authentication handler, name:p, problem:cannot parse 'otp.digits' as an unsigned number: "
         "\"six\""},
        {"TokenSettingsDoNotDecode", "t", "auth_token", R"({"authToken": ["t0k"]})", "/x", "", 500,
         "Problem with authentication handler, name:t, problem:'authToken' expected type 'string', got "
         "unconvertible type 'array', value: '[\"t0k\"]'"},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(EndpointRouterTest, OAuth2PrefixRouteSkipsTheCheck) {
  FakeOAuth2Server oauth2_server;
  AuthProviderMap providers{{"o", MakeProvider("oauth2_proxy", {{"server", oauth2_server.Url()}})}};
  auto router = MustBuild({{"app", WithAuth(MakeEndpoint("app.example.com", "/", lan_->Url()), "o")}}, providers);
  // Paths under the provider's prefix belong to the OAuth2 server itself. Checking them first
  // would keep signed-out users from its sign-in pages.
  EXPECT_EQ(Get(router, "app.example.com", "/oauth2/sign_out").status, 200u);
  EXPECT_EQ(oauth2_server.Checks(), 0);
  // The redirect is built from scheme, host, path, "?" and query, so the "?" stays when the query
  // is empty. The forwarded target has none.
  EXPECT_EQ(Get(router, "app.example.com", "/x").body, "oauth2 /x redirect=https://app.example.com/x?");
  // The one protected request caused exactly one check.
  EXPECT_EQ(oauth2_server.Checks(), 1);
}

struct BuildErrorCase {
  std::string name;
  std::string lan;          // the LAN address of endpoint "bad"
  std::string oauth2;       // when set, "bad" uses an OAuth2 provider with this server
  std::string error;        // expected text, or its beginning when it ends in "..."
};

class BuildErrorTest : public RouterFixture, public ::testing::WithParamInterface<BuildErrorCase> {};

TEST_P(BuildErrorTest, NamesTheEndpoint) {
  const auto& c = GetParam();
  auto bad = MakeEndpoint("bad.example.com", "/", c.lan);
  AuthProviderMap providers;
  if (!c.oauth2.empty()) {
    bad = WithAuth(bad, "o");
    providers["o"] = MakeProvider("oauth2_proxy", {{"server", c.oauth2}});
  }
  // This address is as malformed as the one in the first case, yet the expected texts name only
  // "bad". A disabled endpoint must therefore be skipped before its address is parsed.
  auto disabled = MakeEndpoint("also-bad.example.com", "/", "http://[::1");
  disabled.Enabled = false;
  auto built = Build({{"bad", bad}, {"a-disabled", disabled}, {"z-good", MakeEndpoint("z.example.com", "/", "http://z")}},
                     providers);
  // One bad endpoint fails the whole build; the valid "z-good" does not lead to a partial router.
  ASSERT_FALSE(built.has_value());
  const std::string& text = built.error().Text();
  if (c.error.ends_with("...")) {
    EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << text;
  } else {
    EXPECT_EQ(text, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildErrorTest,
    ::testing::ValuesIn(std::vector<BuildErrorCase>{
        {"LanAddressDoesNotParse", "http://[::1", "", "error on endpoint[bad] setup, error:parse \"http://[::1\": ..."},
        {"OAuth2ServerDoesNotParse", "http://lan", "not a url",
         "error on endpoint[bad] setup, error:parse \"not a url\": ..."},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(EndpointRouterTest, BridgeThatCannotStartFailsTheBuild) {
  // Replaces the fixture's store before the build with one whose factory always fails, so no port
  // is opened and the service address is never contacted.
  bridges_ = std::make_shared<BridgeStore>(
      [](const std::string&) -> Result<BridgeStore::BridgePtr> { return Fail("listen tcp: too many open files"); });
  auto built = Build({{"ssh", MakeEndpoint("ssh.example.com", "/", "tcp://192.168.1.10:22")}});
  ASSERT_FALSE(built.has_value());
  // The factory's error comes last, wrapped first with the TCP address and then with the
  // endpoint's name.
  EXPECT_EQ(built.error().Text(),
            "error on endpoint[ssh] setup, error:error on creating local websocket server to listen a tcp port. "
            "tcp_address:192.168.1.10:22, error:listen tcp: too many open files");
  // A failed start must leave no entry behind for later lookups.
  EXPECT_FALSE(bridges_->Find("ssh").has_value());
}

TEST_F(EndpointRouterTest, UpdateProxyNeedsARouter) {
  // Empty maps are enough here, because the call has to fail on the null router even though the
  // endpoint is valid.
  EndpointMap endpoints;
  HeaderRules rules;
  AuthProviderMap providers;
  auto services = Services();
  RouteContext context{endpoints, rules, providers, services, "", "", nullptr};
  auto added = updateProxy(nullptr, "web", MakeEndpoint("web.example.com", "/", lan_->Url()), context);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Text(), "router can not be nil");
}

TEST_F(EndpointRouterTest, MetersCompressesAndLimitsBeforeRouting) {
  // Set before the router is built. The page, the unknown host and the unclean path use up the
  // three requests, so the fourth gets 429.
  requests_ = std::make_unique<usage::RequestLimiter>(3);
  EndpointMap endpoints{{"home", MakeEndpoint("home.example.com", "/", "")}};
  endpoints["home"].IsIndexPage = true;
  // The index page lists every endpoint, so twenty more rows give gzip a longer body to work on.
  for (int i = 0; i < 20; ++i) endpoints["endpoint-" + std::to_string(i)] = MakeEndpoint("e.example.com", "/", "http://e");
  auto router = MustBuild(endpoints);

  // The page does not need the request body, but its 10 bytes must still show up in the traffic
  // totals.
  auto page = Send(router, "POST / HTTP/1.1\r\nHost: home.example.com\r\nAccept-Encoding: gzip\r\n"
                           "Content-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.Field("Content-Encoding"), "gzip");
  // Metering sits outside compression: it counts the compressed body.
  EXPECT_EQ(statistics_.GetStatistics(), (usage::TrafficTotals{10, static_cast<std::int64_t>(page.body.size())}));

  EXPECT_EQ(Get(router, "nowhere.example.com", "/").status, 404u);
  // The double slash is answered with a redirect to the clean path, and that answer counts as the
  // third request.
  EXPECT_EQ(Get(router, "home.example.com", "//x").status, 301u);
  // The limit applies before routing: unknown hosts and unclean paths use it up as well.
  auto limited = Get(router, "nowhere.example.com", "/");
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.body, "Too Many Requests\n");
  EXPECT_EQ(limited.Field("X-RateLimit-Limit"), "3");
  // The limiter's own answer carries the agent address too, so that field is not added by the
  // endpoint's handler alone.
  EXPECT_EQ(limited.Field("Keloway-Agent-Wan-Ip"), kWanIp);
}

}  // namespace
}  // namespace kyr::endpoint::router

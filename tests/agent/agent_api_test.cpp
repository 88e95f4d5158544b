// The local agent API served on a real listener to real clients (curl, an OpenSSL client);
// reload runs against a real tunnel service logged in to the development tunnel server.
#include "agent/agent_api.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/base_encoding.h"
#include "console/service_urls.h"
#include "devserver/tunnel_hub.h"
#include "engine/config/client_common_conf.h"
#include "engine/config/proxy_conf.h"
#include "engine/log/log_output.h"
#include "support/in_process_tunnel_server.h"
#include "support/log_capture.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace kyr::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kToken = "s3cret";

struct Reply {
  unsigned status = 0;
  std::string body;
  friend bool operator==(const Reply&, const Reply&) = default;
};
// GoogleTest finds this by argument type when a comparison fails; PrintToString escapes the body,
// so a missing or extra newline shows up.
void PrintTo(const Reply& r, std::ostream* os) { *os << r.status << " " << testing::PrintToString(r.body); }

// Keeps the tunnel service's own log out of the test output.
struct QuietSink final : engine::log::LogSink {
  void Write(std::string_view) override {}
};

// The API on a fresh listener with the fixture's token and log; counts the console and
// builder calls so that refused requests can be shown to have triggered nothing.
class AgentAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = NewCustomListener("");
    ASSERT_TRUE(listener) << listener.error().Text();
    listener_ = *listener;
    port_ = listener_->LocalAddress()->second;
  }
  void TearDown() override { Stop(); }

  // Serves with `deps`; the builder and the record source default to counted failures.
  void Serve(AgentAPI::Deps deps, std::string token = kToken) {
    if (!deps.build_config) deps.build_config = [this]() -> Result<VeskcConfig> {
      ++calls_;
      return Fail("no builder in this test");
    };
    if (!deps.agent_record) deps.agent_record = [this]() -> Result<console::Agent> {
      ++calls_;
      return Fail("no console in this test");
    };
    deps.listener = listener_;
    deps.config.AccessToken = std::move(token);
    deps.logger = log_.Logger();
    api_ = std::make_unique<AgentAPI>(std::move(deps));
    // The completion handler runs whether Start returns or throws, and Stop waits for it. Spawning
    // before the thread starts gives run() work, so it does not return at once.
    asio::co_spawn(ioc_, api_->Start(), [this](std::exception_ptr) { ended_.set_value(); });
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Start must end on Close, leaving nothing running on the io_context.
  void Stop() {
    // A test may stop the API itself before TearDown does it again. The null check makes the
    // second call harmless, since ended_ gives out its future only once and thread_ can be joined
    // only once.
    if (!api_) return;
    api_->Close();
    EXPECT_EQ(ended_.get_future().wait_for(10s), std::future_status::ready);
    // Joining before the reset ensures that no handler still uses api_ when it is destroyed.
    thread_.join();
    api_.reset();
  }

  // Serves the records that `agent` gives.
  void ServeRecord(std::function<Result<console::Agent>()> agent) {
    AgentAPI::Deps deps;
    deps.agent_record = std::move(agent);
    Serve(std::move(deps));
  }

  // Runs curl as a separate process: -k skips certificate verification, --noproxy ignores proxies
  // set in the environment, and -w adds the status code on a line of its own after the body.
  Reply Request(const std::string& target, const std::string& method = "GET") {
    auto run = test::RunProgram({"/usr/bin/curl", "-sSk", "--noproxy", "*", "--max-time", "20", "-X", method, "-w",
                                 "\n%{http_code}", "https://127.0.0.1:" + std::to_string(port_) + target});
    // Searches from the end because a body may contain newlines: "404 page not found\n" followed
    // by "\n404" splits into the body with its own newline and the status 404.
    auto cut = run.out.rfind('\n');
    // Without any newline curl never wrote its status line, so its error text takes the place of
    // the body.
    if (cut == std::string::npos) return {0, run.err};
    return {static_cast<unsigned>(std::stoi(run.out.substr(cut + 1))), run.out.substr(0, cut)};
  }
  // The path must not carry a query already, since this starts one.
  static std::string Authorized(const std::string& path) { return path + "?access_token=" + kToken; }

  test::LogCapture log_;
  std::shared_ptr<CustomListener> listener_;
  int port_ = 0;
  // Atomic because the handlers count on the server thread while the test reads it on its own.
  std::atomic<int> calls_{0};
  asio::io_context ioc_;
  std::unique_ptr<AgentAPI> api_;
  std::promise<void> ended_;
  std::thread thread_;
  test::TempDir dir_;
};

// Without the right token even unknown paths and wrong methods get 401, so a caller cannot find
// out which routes exist; 404 and 405 appear only after the token matched. The upper-case row
// requires a case-sensitive comparison.
TEST_F(AgentAPITest, TokenGuardRunsBeforeRouting) {
  struct Case {
    const char* token;  // configured
    const char* method;
    std::string target;
    Reply want;
  };
  const Reply unauthorized{401, "401 Unauthorized"};
  const Case cases[] = {
      {kToken, "GET", "/api/reload", unauthorized},
      {kToken, "GET", "/api/cert?access_token=nope", unauthorized},
      {kToken, "GET", "/api/reload?access_token=S3CRET", unauthorized},
      {kToken, "GET", "/nowhere", unauthorized},
      {kToken, "POST", "/nowhere?access_token=nope", unauthorized},
      // Only the first value counts.
      {kToken, "GET", "/api/reload?access_token=nope&access_token=s3cret", unauthorized},
      {kToken, "GET", Authorized("/nowhere"), {404, "404 page not found\n"}},
      {kToken, "GET", Authorized("/api/reload/"), {404, "404 page not found\n"}},
      {kToken, "POST", Authorized("/api/reload"), {405, "405 method not allowed\n"}},
      {kToken, "PUT", Authorized("/api/cert"), {405, "405 method not allowed\n"}},
  };
  Serve({});
  for (const auto& c : cases) {
    EXPECT_EQ(Request(c.target, c.method), c.want) << c.method << " " << c.target;
  }
  // Includes the 404 and 405 rows, which pass the token check but must not call the builder or the
  // console either.
  EXPECT_EQ(calls_, 0) << "a refused request reached a handler";
}

// A plain comparison would let an empty or absent parameter match an empty configured token.
TEST_F(AgentAPITest, EmptyConfiguredTokenRefusesEverything) {
  Serve({}, "");
  EXPECT_EQ(Request("/api/reload?access_token="), (Reply{401, "401 Unauthorized"}));
  EXPECT_EQ(Request("/api/cert"), (Reply{401, "401 Unauthorized"}));
  EXPECT_EQ(calls_, 0);
}

TEST_F(AgentAPITest, SpeaksHttp11OverItsOwnCertificate) {
  Serve({});
  asio::io_context ioc;
  // No verify mode is set, so the handshake accepts a certificate without a trusted issuer; its
  // name is compared by hand below.
  asio::ssl::context context(asio::ssl::context::tls_client);
  struct Case {
    // In ALPN wire form each name follows a byte holding its length: 2 before h2, 8 before
    // http/1.1.
    std::vector<unsigned char> offered;
    std::string chosen;
  };
  const Case cases[] = {
      {{2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}, "http/1.1"},
      {{2, 'h', '2'}, ""},  // no common protocol: no answer, the handshake still completes
  };
  for (const auto& c : cases) {
    asio::ssl::stream<asio::ip::tcp::socket> tls(ioc, context);
    tls.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    // Has to come before the handshake, because the offer travels in the ClientHello.
    SSL_set_alpn_protos(tls.native_handle(), c.offered.data(), static_cast<unsigned>(c.offered.size()));
    boost::system::error_code ec;
    tls.handshake(asio::ssl::stream_base::client, ec);
    ASSERT_FALSE(ec) << ec.message();
    // These stay null and 0 when the server selects nothing, which gives the empty string expected
    // for the offer of h2 alone.
    const unsigned char* chosen = nullptr;
    unsigned chosen_len = 0;
    SSL_get0_alpn_selected(tls.native_handle(), &chosen, &chosen_len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chosen), chosen_len), c.chosen);

    // SSL_get1_peer_certificate adds a reference that the caller must release, hence the owning
    // pointer.
    std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(tls.native_handle()), X509_free);
    ASSERT_NE(peer, nullptr);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer.get()), NID_commonName, cn, sizeof cn);
    EXPECT_EQ(std::string(cn), console::BaseDomain());
    // The error_code overload keeps a server that drops the connection without a clean TLS close
    // from throwing here.
    tls.shutdown(ec);
  }
}

// The key file is created before the certificate, so creation order alone would not give the
// expected list.
TEST_F(AgentAPITest, ListsCertificateFilesInNameOrder) {
  const fs::path certs = dir_.Path() / "certs";
  fs::create_directories(certs / "acme");
  std::ofstream(certs / "b.key") << "key bytes";
  // The byte 0xff is never valid in UTF-8, so these contents can survive in a JSON string only
  // when encoded, here as Base64.
  std::ofstream(certs / "a.crt") << "cert\x01\xff";
  fs::create_symlink(certs / "missing", certs / "c.pem");  // unreadable whoever runs the test
  ServeRecord([&]() -> Result<console::Agent> {
    console::Agent agent;
    agent.CertConfig = {{"Cert-Dir", certs.string()}};  // the getter forgives the key's spelling
    return agent;
  });

  const std::string dir = certs.string();
  // An ordered_json keeps keys in the order of insertion, so its dump can be compared with the
  // reply byte for byte.
  nlohmann::ordered_json want = nlohmann::ordered_json::array();
  auto entry = [&](const std::string& name, const std::string& data, const std::string& error) {
    want.push_back({{"certDir", dir}, {"fileName", name}, {"fullPath", dir + "/" + name}, {"data", data},
                    {"error", error}});
  };
  entry("a.crt", common::Base64Encode("cert\x01\xff"), "");
  entry("b.key", common::Base64Encode("key bytes"), "");
  // A file that cannot be opened still gets its entry, with empty data and the reason, and the
  // reply as a whole stays 200.
  entry("c.pem", "", "open " + dir + "/c.pem: no such file or directory");
  EXPECT_EQ(Request(Authorized("/api/cert")), (Reply{200, want.dump()}));
}

TEST_F(AgentAPITest, CertificateListingFailures) {
  const fs::path file = dir_.Path() / "plain-file";
  // A regular file in the place of a parent directory makes mkdir fail for root too, unlike
  // missing permissions.
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    std::function<Result<console::Agent>()> record;
    Reply want;
  };
  // The path is captured by value because the returned function is called long after this one has
  // returned.
  auto withDir = [](fs::path dir) {
    return [dir]() -> Result<console::Agent> {
      console::Agent agent;
      agent.CertConfig = {{"certDir", dir.string()}};
      return agent;
    };
  };
  const Case cases[] = {
      {"ConsoleFails", []() -> Result<console::Agent> { return Fail("console down"); },
       {400, "error:console downconsole down\n"}},
      {"NoCertDir", []() -> Result<console::Agent> { return console::Agent{}; }, {404, "certDir not configured\n"}},
      {"MissingDirIsCreated", withDir(dir_.Path() / "new" / "deeper"), {200, "[]"}},
      {"DirCannotBeCreated", withDir(file / "sub"),
       {500, "mkdir " + (file / "sub").string() + ": not a directory\n"}},
  };
  std::size_t next = 0;
  // The source looks up `next` on every call, and the loop advances it only after curl has
  // returned, so one running API serves all the cases in turn.
  ServeRecord([&] { return cases[next].record(); });
  for (; next < std::size(cases); ++next) {
    EXPECT_EQ(Request(Authorized("/api/cert")), cases[next].want) << cases[next].name;
  }
  EXPECT_TRUE(fs::is_directory(dir_.Path() / "new" / "deeper"));
  EXPECT_EQ(log_.Matching("failed to create a directory " + (file / "sub").string()).size(), 1u);
}

// Binding to port 0 makes the system choose a free port. The acceptor closes on return, so the
// port is not reserved for the caller.
unsigned short freePort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// A successful connect shows only that something listens on the port, not that a service behind a
// proxy answers.
bool accepts(unsigned short port) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Polls every 20 ms and checks once more after the deadline, so a condition that comes true during
// the last sleep still counts.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

engine::config::ProxyConfMap tcpProxy(const std::string& name, unsigned short remote_port) {
  auto pxy = std::make_shared<engine::config::TCPProxyConf>();
  pxy->ProxyName = name;
  pxy->ProxyType = "tcp";
  pxy->LocalIP = "127.0.0.1";
  // Nothing has to listen here, as the test looks only at whether the remote port accepts
  // connections.
  pxy->LocalPort = 9;
  pxy->RemotePort = remote_port;
  return {{name, pxy}};
}

// Follows a reload from the HTTP request to the tunnel server: the old port opens after the login,
// a failed build changes nothing, and a good build then swaps the old port for the new one within
// the same login.
TEST_F(AgentAPITest, ReloadReplacesOnlyTheProxies) {
  test::InProcessTunnelServer tunnel;
  auto cfg = engine::config::GetDefaultClientConf();
  // Whatever the defaults hold, the login must go straight to the local server.
  cfg.HTTPProxy.clear();
  cfg.ServerAddr = "127.0.0.1";
  cfg.ServerPort = tunnel.server->TunnelPort();
  cfg.Token = devserver::kDevTunnelToken;
  // ServiceDeps keeps only a raw pointer to this log, so it must outlive the service; declared
  // before agent_ioc and service, it is destroyed after both.
  engine::log::LogOutput quiet(engine::log::Level::kError, std::make_shared<QuietSink>());
  engine::service::ServiceDeps service_deps;
  service_deps.manager_factory = engine::service::ProxyManagerOfThisBuild();
  service_deps.log_output = &quiet;
  const unsigned short old_port = freePort();
  const unsigned short new_port = freePort();
  asio::io_context agent_ioc;
  auto service = engine::service::Service::Create(agent_ioc.get_executor(), tcpProxy("old", old_port), {}, "", cfg,
                                                  std::move(service_deps));
  ASSERT_TRUE(service) << service.error().Text();
  asio::co_spawn(agent_ioc, (*service)->Run(), asio::detached);
  // From here on the test uses EXPECT only: an ASSERT that returned early would destroy a joinable
  // std::thread, which terminates the process.
  std::thread runner([&] { agent_ioc.run(); });

  std::mutex mu;
  // What the next reload will build. The API thread reads it and the test replaces it, so both
  // take mu.
  Result<VeskcConfig> next = Fail("error on getting location: timeout");
  AgentAPI::Deps deps;
  deps.service = *service;
  deps.build_config = [&] {
    std::lock_guard lock(mu);
    return next;
  };
  Serve(std::move(deps));

  EXPECT_TRUE(within(20s, [&] { return accepts(old_port); })) << "the first proxy was never registered";
  const std::string run_id = (*service)->RunID();
  EXPECT_FALSE(run_id.empty());

  // A failed build answers with its error and leaves the running proxies alone.
  EXPECT_EQ(Request(Authorized("/api/reload")),
            (Reply{400, "error:error on getting location: timeouterror on getting location: timeout\n"}));
  // The trigger line belongs to reloads whose build succeeded, so it must still be absent after
  // the failure.
  EXPECT_TRUE(log_.Matching("agent config reload triggered").empty());

  {
    std::lock_guard lock(mu);
    VeskcConfig built;
    built.ProxyConf = tcpProxy("new", new_port);
    next = std::move(built);
  }
  EXPECT_EQ(Request(Authorized("/api/reload")), (Reply{200, "reload success"}));
  // Both conditions are needed: checking the new port alone would also pass if the reload added a
  // proxy without removing the old one.
  EXPECT_TRUE(within(20s, [&] { return accepts(new_port) && !accepts(old_port); })) << "the proxy set did not change";
  EXPECT_EQ((*service)->RunID(), run_id) << "the reload logged in again";
  EXPECT_EQ(log_.Matching("agent config reload triggered").size(), 1u);

  // The API holds the service, so it is stopped first. Closing the service then makes Run return,
  // and agent_ioc.run() can end once no work is left, which the join waits for.
  Stop();
  (*service)->Close();
  runner.join();
}

}  // namespace
}  // namespace kyr::agent

// The TCP-to-WebSocket bridge of `bind`: URL and header rules, then the bridge against a
// gorilla/websocket server over TLS and plain TCP.
#include "bridge/ws2tcp.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "bridge/bridge_fixture.h"
#include "bridge/capture_stream.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kyr::bridge::ws2tcp {
namespace {

using asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Accepts relative references as well as full URLs, which the "/ws" case below needs. Malformed
// text makes value() throw, so a bad literal fails its test at once. The url object owns its
// characters, so the result outlives the text it was parsed from.
boost::urls::url parse(std::string_view text) { return boost::urls::url(boost::urls::parse_uri_reference(text).value()); }

TEST(RewriteURL, MapsHttpSchemesAndTheRootPath) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://a.example.com", "wss://a.example.com/ws"},
      {"http://a.example.com/", "ws://a.example.com/ws"},
      {"https://a.example.com/x", "wss://a.example.com/x"},
      {"HTTPS://A.example.com:8443?k=V", "wss://A.example.com:8443/ws?k=V"},
      {"ws://h:1/", "ws://h:1/ws"},
      {"ftp://h", "ftp://h/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteURL(parse(c.in)).buffer(), c.out) << c.in;
}

// The port falls back to 443 for wss and 80 for ws, and the host header names a port only when it
// is not that default. The origin is lower-cased as a whole, query included, while host and target
// keep their case: "/ws?T=1" is requested but "/ws?t=1" ends the origin. An IPv6 literal loses its
// brackets in host, which is what gets dialled, and keeps them in the header.
TEST(ResolveEndpoint, TakesPortTargetHostAndOriginFromTheUrl) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    std::uint16_t port;
    std::string target, host_header, origin;
  } cases[] = {
      {"wss://Sub.Example.com/ws", true, "Sub.Example.com", 443, "/ws", "Sub.Example.com", "wss://sub.example.com/ws"},
      {"ws://h/ws?T=1", false, "h", 80, "/ws?T=1", "h", "ws://h/ws?t=1"},
      {"ws://127.0.0.1:8081/x", false, "127.0.0.1", 8081, "/x", "127.0.0.1:8081", "ws://127.0.0.1:8081/x"},
      {"ws://[::1]:9/ws", false, "::1", 9, "/ws", "[::1]:9", "ws://[::1]:9/ws"},
  };
  for (const auto& c : cases) {
    auto e = ResolveEndpoint(parse(c.url));
    ASSERT_TRUE(e) << c.url << ": " << e.error().Text();
    EXPECT_EQ(e->tls, c.tls) << c.url;
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ(e->target, c.target) << c.url;
    EXPECT_EQ(e->hostHeader, c.host_header) << c.url;
    EXPECT_EQ(e->origin, c.origin) << c.url;
  }
  // In turn: a scheme that is neither ws nor wss, a port above 65535, and a reference with no
  // scheme or host at all.
  for (std::string bad : {"ftp://h/ws", "ws://h:99999/ws", "/ws"}) EXPECT_FALSE(ResolveEndpoint(parse(bad))) << bad;
  EXPECT_EQ(ResolveEndpoint(parse("ftp://h/ws")).error().Text(), "websocket: unsupported scheme \"ftp\"");
}

TEST(HandshakeHeaders, TokenFirstThenCredentialsThenNothing) {
  struct Case {
    const char* name;
    Settings settings;
    Headers headers;
  } cases[] = {
      {"Token", {.token = "t0k"}, {{"Kyr-Token", "t0k"}}},
      {"TokenBeatsCredentials", {.token = "t0k", .username = "u", .password = "p"}, {{"Kyr-Token", "t0k"}}},
      {"OwnTokenKey", {.token = "t0k", .tokenKey = "x-my-TOKEN"}, {{"X-My-Token", "t0k"}}},
      {"LoginPage", {.username = "me", .password = "pw"}, {{"Kyr-Authentication", "bWU6cHc="}, {"Kyr-No-Auth-Cookie", "true"}}},
      {"Basic", {.basicAuth = true, .username = "me", .password = "pw"}, {{"Authorization", "Basic bWU6cHc="}}},
      {"UserWithoutPassword", {.basicAuth = true, .username = "me"}, {}},
      {"Nothing", {}, {}},
  };
  // Comparing whole vectors checks the order of the headers and that no extra one is sent. "me:pw"
  // in Base64 is "bWU6cHc=", used bare for the login page and after "Basic " for basic
  // authentication. A custom token key is put in canonical form, so "x-my-TOKEN" goes out as
  // "X-My-Token", and a user name without a password yields no header.
  for (const auto& c : cases) EXPECT_EQ(HandshakeHeaders(c.settings), c.headers) << c.name;
}

class Ws2TcpTest : public testing::Test {
 protected:
  // A skip raised here keeps the test body from running, but TearDown still runs and then finds no
  // proxies to close.
  void SetUp() override {
    if (std::string_view(KYR_WS_PEER).empty()) GTEST_SKIP() << "no Go toolchain for the reference peer";
  }
  // Close has to come before the wait, since Serve runs until its listener is closed. The time
  // limit turns a Serve that never ends into a failed expectation instead of a hung test run.
  void TearDown() override {
    for (auto& [proxy, served] : proxies_) {
      proxy->Close();
      EXPECT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
  }

  // A gorilla server; with `tls` its certificate is at CertFile().
  void startServer(bool tls, std::string require = {}) {
    port_ = test::FreeLoopbackPort();
    std::vector<std::string> argv{KYR_WS_PEER, "-mode", "server", "-addr", "127.0.0.1:" + std::to_string(port_)};
    if (tls) argv.insert(argv.end(), {"-cert", CertFile()});
    // The server answers an upgrade request that lacks this header line with status 401.
    if (!require.empty()) argv.insert(argv.end(), {"-require", require});
    server_ = std::make_unique<test::ChildProcess>(argv, ServerLog());
    // Waiting for the port keeps a test's first dial from racing the server's start. If the
    // process does not come up, the tail of its log is shown.
    ASSERT_TRUE(test::WaitForLoopbackPort(port_, *server_)) << test::LogTail(ServerLog());
  }
  std::string CertFile() const { return (dir_.Path() / "cert.pem").string(); }
  std::filesystem::path ServerLog() const { return dir_.Path() / "server.log"; }
  // The upgrade requests the server saw.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(ServerLog());
    for (std::string line; std::getline(in, line);) {
      // The log can hold plain text too, so just the lines that start like a JSON object are
      // parsed.
      if (line.starts_with("{")) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // Gives null after a failed expectation if the proxy can't be created. Otherwise Serve starts on
  // the threads of io_, and its future is kept beside the proxy so that TearDown can wait for it.
  std::shared_ptr<Proxy> serve(Settings settings) {
    auto proxy = NewWSProxy(io_.Executor(), std::move(settings), {.out = &out_, .log = &log_});
    EXPECT_TRUE(proxy) << proxy.error().Text();
    if (!proxy) return nullptr;
    proxies_.emplace_back(*proxy, asio::co_spawn(io_.Context(), (*proxy)->Serve(), asio::use_future));
    return *proxy;
  }

  // Sends `data` through a new local connection and gives what came back before it closed
  // (or `data.size()` bytes, when that many arrive).
  static std::string exchange(const std::string& address, const std::string& data) {
    // The context is never run, because the calls below are all synchronous.
    asio::io_context ioc;
    tcp::socket socket(ioc);
    // The last colon separates the port, whatever colons the host part holds.
    auto colon = address.rfind(':');
    socket.connect(tcp::endpoint(asio::ip::make_address(address.substr(0, colon)),
                                 static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))));
    boost::system::error_code ec;
    // The error_code overloads keep a connection dropped by the proxy from throwing. Such a
    // connection shows up as a short or empty result, which the tests compare with "".
    asio::write(socket, asio::buffer(data), ec);
    std::string got(data.size(), '\0');
    // Returns early at end of stream or on an error; n then counts what did arrive, and the string
    // is cut to it.
    std::size_t n = asio::read(socket, asio::buffer(got), ec);
    got.resize(n);
    return got;
  }

  // Members are destroyed in reverse order, so both streams outlive io_ and the proxies that write
  // to them, and dir_ outlives the server whose log it holds.
  test::CaptureStream out_;
  test::CaptureStream log_;
  test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test::ChildProcess> server_;
  test::IoThreads io_;
  std::vector<std::pair<std::shared_ptr<Proxy>, std::future<Error>>> proxies_;
};

TEST_F(Ws2TcpTest, DialsTheRewrittenUrlOverTlsWithTheTokenHeader) {
  startServer(true, "Kyr-Token: s3cret");
  std::string port = std::to_string(port_);
  struct Case {
    std::string url, uri, origin;
  } cases[] = {
      {"https://localhost:" + port, "/ws", "wss://localhost:" + port + "/ws"},
      {"https://localhost:" + port + "/X?Q=1", "/X?Q=1", "wss://localhost:" + port + "/x?q=1"},
  };
  ::setenv("SSL_CERT_FILE", CertFile().c_str(), 1);
  // SSL_CERT_FILE is where OpenSSL's default lookup finds its trusted certificates. Pointing it at
  // the server's own certificate lets verification succeed without the insecure setting. It is
  // unset after the loop so that other tests in this process don't inherit that trust.
  for (const auto& c : cases) {
    auto proxy = serve({.url = parse(c.url), .token = "s3cret", .username = "u", .password = "p"});
    ASSERT_TRUE(proxy);
    EXPECT_NE(out_.Text().find("tcp service is listening on: " + proxy->Address() + "\n"), std::string::npos);
    EXPECT_EQ(exchange(proxy->Address(), "hello over wss"), "hello over wss") << log_.Text();
    // The newest entry belongs to the exchange just made, as each round adds its own upgrade
    // request to the log.
    auto seen = Requests().back();
    EXPECT_EQ(seen["uri"], c.uri);
    EXPECT_EQ(seen["host"], "localhost:" + port);
    EXPECT_EQ(seen["origin"], c.origin);
    EXPECT_EQ(seen["sni"], "localhost");
    EXPECT_EQ(seen["headers"]["Kyr-Token"], "s3cret");
    // The settings carry a user name and password too, but the token takes precedence and their
    // header must not be sent.
    EXPECT_FALSE(seen["headers"].contains("Kyr-Authentication"));
  }
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(Ws2TcpTest, VerifiesTheCertificateUnlessInsecure) {
  startServer(true);
  std::string url = "https://localhost:" + std::to_string(port_);
  // The local connection is accepted before the remote side is dialled, so a failed verification
  // reaches the client as a close without data, and the reason goes to the log.
  auto strict = serve({.url = parse(url)});
  EXPECT_EQ(exchange(strict->Address(), "x"), "");
  EXPECT_NE(log_.Text().find("[ws2tcp][info] new tcp peer failed: failed to create ws connection: "), std::string::npos);
  EXPECT_NE(log_.Text().find("certificate verify failed"), std::string::npos) << log_.Text();
  auto insecure = serve({.url = parse(url), .insecure = true});
  EXPECT_EQ(exchange(insecure->Address(), "through anyway"), "through anyway");
}

TEST_F(Ws2TcpTest, ARefusedOrUnreachableEndpointCostsOnlyThatConnection) {
  // The first case leaves basicAuth unset, so its credentials go out in the login-page header.
  // This server wants Authorization and answers 401.
  startServer(false, "Authorization: Basic bWU6cHc=");
  std::string down = "127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  struct Case {
    Settings settings;
    std::string cause;
  } cases[] = {
      {{.url = parse("http://127.0.0.1:" + std::to_string(port_)), .username = "me", .password = "pw"},
       "websocket: bad handshake status 401 Unauthorized"},
      {{.url = parse("http://" + down)}, "dial tcp " + down + ": connect: Connection refused"},
      {{.url = parse("ftp://" + down)}, "websocket: unsupported scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto proxy = serve(c.settings);
    // The second round shows that the listener is still accepting after a failed connection.
    for (int i = 0; i < 2; ++i) {
      // Earlier rounds and proxies share this log, so its length is noted and just the part added
      // afterwards is checked. The wait is needed because the line is written on another thread.
      std::size_t before = log_.Text().size();
      EXPECT_EQ(exchange(proxy->Address(), "x"), "");
      EXPECT_TRUE(test::Eventually([&] { return log_.Text().size() > before; }));
      std::string line = log_.Text().substr(before);
      EXPECT_TRUE(line.ends_with("[ws2tcp][info] new tcp peer failed: failed to create ws connection: " + c.cause + "\n"))
          << line;
    }
    EXPECT_TRUE(test::Eventually([&] { return proxy->Peers() == 0; }));
  }
  // With the login-page pair in place of basic credentials the same server lets it through.
  auto basic = serve({.url = parse("http://127.0.0.1:" + std::to_string(port_)), .basicAuth = true,
                      .username = "me", .password = "pw"});
  EXPECT_EQ(exchange(basic->Address(), "basic"), "basic");
}

TEST_F(Ws2TcpTest, ListenerErrorsArePrintedAndGivenBack) {
  // The acceptor stays open for the whole test, so binding the same port again has to fail. Port 0
  // lets the system pick a free one.
  tcp::acceptor taken(io_.Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  struct Case {
    std::string address, error;
  } cases[] = {
      {"nonsense", "listen tcp nonsense: address nonsense: missing port in address"},
      {busy, "listen tcp " + busy + ": bind: Address already in use"},
  };
  for (const auto& c : cases) {
    std::size_t before = out_.Text().size();
    // Listening happens inside NewWSProxy, so the error is known without calling Serve. The caller
    // gets the same text that is printed to out.
    auto proxy = NewWSProxy(io_.Executor(), {.url = parse("http://x"), .localAddress = c.address}, {.out = &out_});
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error().Text(), c.error);
    EXPECT_EQ(out_.Text().substr(before), c.error + "\n");
  }
}

TEST_F(Ws2TcpTest, ClosingTheListenerEndsServingAndEveryOpenConnection) {
  startServer(false);
  auto proxy = serve({.url = parse("http://127.0.0.1:" + std::to_string(port_))});
  asio::io_context ioc;
  tcp::socket open(ioc);
  auto colon = proxy->Address().rfind(':');
  open.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(std::stoi(proxy->Address().substr(colon + 1)))));
  // connect can return before the proxy has accepted the socket. Without this wait, Close might
  // come before there is an open peer to end.
  ASSERT_TRUE(test::Eventually([&] { return proxy->Peers() == 1; }));
  // The entry leaves proxies_ because get() below uses up the future, and TearDown must not wait
  // on a future that is no longer valid.
  auto [closed, served] = std::move(proxies_.back());
  proxies_.pop_back();
  proxy->Close();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string error = "accept tcp " + proxy->Address() + ": use of closed network connection";
  EXPECT_EQ(served.get().Text(), error);
  EXPECT_NE(out_.Text().find(error + "\n"), std::string::npos);
  std::string rest;
  boost::system::error_code ec;
  // Reads until the far side ends the stream. An eof, not a reset, shows that the proxy closed the
  // local socket in an orderly way.
  asio::read(open, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(proxy->Peers(), 0u);
}

}  // namespace
}  // namespace kyr::bridge::ws2tcp

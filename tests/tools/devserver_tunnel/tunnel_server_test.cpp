/*
 * Runs a TunnelServer on the test's own io_context and plays its clients and public users step by
 * step. A typical test calls StartServer and NewClient, then runs one coroutine that logs in,
 * exchanges messages on the encrypted control stream, offers work connections with openWork and
 * visits the public port with connectPublic. The fault switches and the log are shared with the
 * server, so a test can change its behaviour between messages and wait for logged events. The last
 * tests cover the scenario file's switches, in a watcher and in a dev server process.
 */
#include "devserver/tunnel_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>
#include <sstream>

#include "devserver/agent_routes.h"
#include "devserver/sni_certificates.h"
#include "devserver/test_pki.h"
#include "devserver/tunnel_tls_conn.h"
#include "engine/auth/auth_key.h"
#include "engine/crypto/encryption.h"
#include "engine/io/compression.h"
#include "engine/io/tcp_conn.h"
#include "engine/msg/msg_io.h"
#include "engine/mux/session.h"
#include "engine/net/conn_util.h"
#include "engine/net/dial.h"
#include "engine/net/transport_hooks.h"
#include "engine/service/service.h"
#include "support/child_process.h"
#include "support/devserver_fixture.h"
#include "support/run_coroutine.h"
#include "support/temp_dir.h"

namespace kyr::devserver {
namespace {

namespace msg = engine::msg;
namespace net = engine::net;
using engine::ConnPtr;
using engine::StreamPtr;

// The layers a test client puts around its TCP connection. dial applies websocket, tls and
// head_byte; mux is handled in login, which then makes the control and work connections streams of
// one session.
struct TransportCase {
  std::string name;
  bool websocket = false;
  bool tls = false;
  bool head_byte = false;
  bool mux = false;
};

// The test CA is made on first use and shared by the whole process, so the CA file that NewClient
// writes fits the certificates of a server started by StartServer.
const TestPki& Pki() {
  static const TestPki pki = MakeTestPki({"127.0.0.1"}).value();
  return pki;
}

// A tunnel client made of the engine's pieces, driven step by step by the tests.
struct Client {
  TransportCase transport;
  unsigned short port = 0;
  // NewClient fills this for plain transports too; transport.tls decides in dial whether it is
  // used.
  std::shared_ptr<const net::TLSClientConfig> tls;
  std::string token = kDevTunnelToken;
  // Null until login starts a session for a mux transport. openConn goes by this pointer and not
  // by transport.mux, so login has to come before openWork.
  std::shared_ptr<engine::mux::Session> session;
  ConnPtr control;
  // The encrypted layer over control, made by login. send and next use it, so neither may be
  // called before login has got its answer.
  StreamPtr enc;
  std::string run_id;
};

asio::awaitable<Result<ConnPtr>> dial(const Client* c) {
  std::vector<net::DialOption> options;
  if (c->transport.websocket) options.push_back(net::WithAfterHook({0, net::DialHookWebsocket()}));
  // A null config stands for a plain connection. The head-byte hook below gets head_byte negated,
  // because its second argument switches the byte off.
  options.push_back(net::WithTLSConfig(c->transport.tls ? c->tls : nullptr));
  options.push_back(net::WithAfterHook({0, net::DialHookCustomTLSHeadByte(c->transport.tls, !c->transport.head_byte)}));
  co_return co_await net::DialContext("127.0.0.1:" + std::to_string(c->port), std::move(options));
}

// A new control or work connection: a stream of the session, or a connection of its own.
asio::awaitable<Result<ConnPtr>> openConn(Client* c) {
  if (c->session) {
    auto stream = co_await c->session->OpenStream();
    if (!stream) co_return Fail(stream.error());
    co_return ConnPtr(*stream);
  }
  co_return co_await dial(c);
}

// Runs the login exchange and leaves the client ready for send, next and openWork. With mux it
// dials once and starts the session first, so that openConn then returns a stream of it for the
// control connection. A refused login still comes back as a value: the Result fails when the
// exchange itself fails, so callers have to look at the Error member of the answer.
asio::awaitable<Result<msg::LoginResp>> login(Client* c, const char* run_id, std::int64_t pool_count) {
  if (c->transport.mux) {
    auto raw = co_await dial(c);
    if (!raw) co_return Fail(raw.error());
    c->session = engine::mux::Session::Client(*raw, engine::mux::Config{}, co_await asio::this_coro::executor);
  }
  auto conn = co_await openConn(c);
  if (!conn) co_return Fail(conn.error());
  c->control = *conn;
  msg::Login login{.Version = "0.45.0", .Os = "linux", .Arch = "amd64"};
  login.Timestamp = std::time(nullptr);
  // The key is made from the token and this timestamp, so the message must carry the same
  // timestamp the key was computed with.
  login.PrivilegeKey = engine::auth::GetAuthKey(c->token, login.Timestamp);
  login.RunID = run_id;
  login.PoolCount = pool_count;
  const msg::Message frame = login;
  if (auto w = co_await msg::WriteMsg(*c->control, frame); !w) co_return Fail(w.error());
  msg::LoginResp resp;
  if (auto r = co_await msg::ReadMsgInto(*c->control, resp); !r) co_return Fail(r.error());
  c->run_id = resp.RunID;
  // Login and its answer travel in clear; encryption starts with the next message. Wrapping the
  // connection any earlier would make the login exchange unreadable.
  c->enc = engine::crypto::WithEncryption(c->control, c->token).value();
  co_return resp;
}

asio::awaitable<Result<void>> send(Client* c, msg::Message m) { co_return co_await msg::WriteMsg(*c->enc, m); }

// The next control message of kind T; work-connection requests on the way are skipped.
template <typename T>
asio::awaitable<Result<T>> next(Client* c) {
  for (;;) {
    auto m = co_await msg::ReadMsg(*c->enc);
    if (!m) co_return Fail(m.error());
    // The server may ask for work connections at any moment, so such a request is passed over
    // unless it is the very kind the caller waits for.
    if (std::holds_alternative<msg::ReqWorkConn>(*m) && !std::is_same_v<T, msg::ReqWorkConn>) continue;
    if (auto* want = std::get_if<T>(&*m)) co_return *want;
    // Other kinds are an error and are not skipped. Tests rely on this to show that a message was
    // not sent: if the next one is of the wanted kind, nothing else but work-connection requests
    // came before it.
    co_return Fail("unexpected message kind " + std::to_string(m->index()));
  }
}

// Opens a connection and announces it with the run id from login, which tells the server whose
// work connection it is. The announcement is written straight to the connection, without
// encryption, and the caller reads the later StartWorkConn from it in the same way.
asio::awaitable<Result<ConnPtr>> openWork(Client* c) {
  auto conn = co_await openConn(c);
  if (!conn) co_return Fail(conn.error());
  const msg::Message frame = msg::NewWorkConn{.RunID = c->run_id};
  if (auto w = co_await msg::WriteMsg(**conn, frame); !w) co_return Fail(w.error());
  co_return *conn;
}

// Plays the public user with a bare TCP connection. A refused connect is returned as a failure and
// does not throw, which lets a test probe whether a proxy's port is still open.
asio::awaitable<Result<ConnPtr>> connectPublic(unsigned short port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUseTuple);
  if (ec) co_return Fail(Error(ec));
  co_return ConnPtr(engine::TcpConn::Make(std::move(socket)));
}

// The caller has to know the exact length it expects: 22 bytes, for example, cover "HTTP/1.1 404
// Not Found" and leave the rest of the answer unread.
asio::awaitable<Result<std::string>> readN(engine::Stream& s, std::size_t n) {
  std::string out(n, '\0');
  if (auto r = co_await net::ReadFull(s, std::as_writable_bytes(std::span(out))); !r) co_return Fail(r.error());
  co_return out;
}

// Suspends just this coroutine. The server runs on the same io_context, so blocking the thread
// would stop the very work a test is waiting for.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kUseTuple);
}

unsigned short portOf(const std::string& remote_addr) {
  return static_cast<unsigned short>(std::stoi(remote_addr.substr(remote_addr.rfind(':') + 1)));
}

// Fixture whose server and scripted clients share one io_context, so the server makes progress
// only while a test runs that context. The log, the switches and the directory are declared before
// the server and therefore outlive it.
class TunnelServerTest : public ::testing::Test {
 public:
  void StartServer(TunnelOptions options = {}) {
    auto tls = SniCertificates::NewServerContext(std::make_shared<SniCertificates>(Pki())).value();
    server_ = TunnelServer::Listen(ioc_.get_executor(), std::move(options), tls, faults_, log_).value();
    server_->Start();
  }

  // `server_name` is sent and checked against the server's certificate.
  Client NewClient(TransportCase transport = {}, const std::string& server_name = "127.0.0.1") {
    // The port is read from the running server, so StartServer has to be called first; until then
    // server_ is null.
    Client c{.transport = std::move(transport), .port = server_->TunnelPort()};
    auto ca = dir_.Path() / "ca.crt";
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the TLS config reads it on the next line.
    std::ofstream(ca) << Pki().ca_cert_pem;
    c.tls = net::NewClientTLSConfig("", "", ca.string(), server_name).value();
    return c;
  }

  // Counts matches over the whole log since the test began, so callers compare with totals and not
  // with what was added since their last look.
  int Count(const std::string& text) const {
    int n = 0;
    std::string log = log_text_.str();
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }

  // Waits (on the test's io_context) until the server has logged `text` `times` times.
  asio::awaitable<bool> WaitLogged(const char* text, int times) {
    // Checks every 10 ms, up to 500 times, which gives the server about five seconds. The times
    // argument is a total: a test's second work connection is awaited with 2, not with 1.
    for (int i = 0; i < 500; ++i) {
      if (Count(text) >= times) co_return true;
      co_await sleepFor(std::chrono::milliseconds(10));
    }
    co_return false;
  }

  // Destroying the server can leave cancelled operations queued, so the context runs for up to 50
  // ms more while the log and the switches still exist. restart is needed because a context that
  // has stopped or run out of work would return from run_for at once.
  void TearDown() override {
    server_.reset();
    ioc_.restart();
    ioc_.run_for(std::chrono::milliseconds(50));
  }

  asio::io_context ioc_;
  std::ostringstream log_text_;
  TunnelLog log_{log_text_};
  FaultSwitches faults_{TunnelFaults{}};
  test::TempDir dir_;
  std::unique_ptr<TunnelServer> server_;
};

class TransportTest : public TunnelServerTest, public ::testing::WithParamInterface<TransportCase> {};

// Over each transport: a "tcp" proxy carries a public connection both ways, for every
// combination of per-proxy encryption and compression; StartWorkConn names the proxy and the
// public user's address.
TEST_P(TransportTest, TcpProxyCarriesPublicConnectionWithEachPayloadLayering) {
  StartServer();
  Client c = NewClient(GetParam());
  // The lambda captures nothing and takes its inputs as parameters. Parameters are copied into the
  // coroutine frame, while captures would stay in the lambda object and be lost if that went
  // first.
  auto run = [](TunnelServerTest* t, Client* c) -> asio::awaitable<void> {
    auto resp = co_await login(c, "", 1);
    CO_ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->Error, "");
    EXPECT_EQ(resp->RunID.size(), 16u);
    for (int i = 0; i < 4; ++i) {
      // Bit 0 of the round is encryption and bit 1 compression: round 0 uses neither, 1
      // encryption, 2 compression and 3 both.
      const bool encryption = i & 1, compression = i & 2;
      const std::string name = "tcp-" + std::to_string(i);
      msg::Message m1 = msg::NewProxy{.ProxyName = name,
                                                     .ProxyType = "tcp",
                                                     .UseEncryption = encryption,
                                                     .UseCompression = compression};
      CO_ASSERT_TRUE(co_await send(c, m1));
      auto registered = co_await next<msg::NewProxyResp>(c);
      CO_ASSERT_TRUE(registered.has_value());
      EXPECT_EQ(registered->ProxyName, name);
      EXPECT_EQ(registered->Error, "");
      // Checked before portOf is used, which needs the colon and a number after it.
      CO_ASSERT_TRUE(registered->RemoteAddr.starts_with(":"));

      auto work = co_await openWork(c);
      CO_ASSERT_TRUE(work.has_value());
      auto user = co_await connectPublic(portOf(registered->RemoteAddr));
      CO_ASSERT_TRUE(user.has_value());
      // StartWorkConn comes once a user has connected, so the test opens both connections before
      // it reads. It arrives on the bare work connection, ahead of the payload layers added below.
      msg::StartWorkConn start;
      CO_ASSERT_TRUE(co_await msg::ReadMsgInto(**work, start));
      EXPECT_EQ(start.ProxyName, name);
      EXPECT_EQ(start.SrcAddr, "127.0.0.1");
      // The reported source has to be the user's own end of the connection, so address and port
      // together must equal the local address of the user's socket.
      EXPECT_EQ("127.0.0.1:" + std::to_string(start.SrcPort), (*user)->LocalAddr().address);
      EXPECT_EQ(start.DstPort, portOf(registered->RemoteAddr));

      StreamPtr payload = *work;
      // Encryption goes directly on the connection and compression on top of it, so data is
      // compressed first and encrypted second. In the other order the test could not read what the
      // server writes in round 3.
      if (encryption) payload = engine::crypto::WithEncryption(payload, c->token).value();
      if (compression) payload = engine::WithCompression(payload);
      // Each round has its own letter, from 'a' in round 0 to 'd' in round 3, so bytes of another
      // round would not match.
      std::string request(70000, static_cast<char>('a' + i));
      CO_ASSERT_TRUE(co_await net::WriteAll(**user, request));
      auto got = co_await readN(*payload, request.size());
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(*got == request);
      const std::string reply = "answer " + name;
      CO_ASSERT_TRUE(co_await net::WriteAll(*payload, reply));
      // The 7 is the length of "answer " with its space; the proxy name makes up the rest.
      auto answer = co_await readN(**user, 7 + name.size());
      CO_ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, "answer " + name);
      (void)(*user)->Close();
      (void)payload->Close();
    }
    (void)t;
  };
  test::RunCoroutine(ioc_, run(this, &c));
  EXPECT_EQ(Count("tunnel recv Login {\"version\":\"0.45.0\""), 1) << log_text_.str();
  // The closing brace is part of the searched text, so the message must be logged without further
  // members: those that were never set, such as the remote port, are left out.
  EXPECT_EQ(Count("tunnel recv NewProxy {\"proxy_name\":\"tcp-3\",\"proxy_type\":\"tcp\",\"use_encryption\":true,"
                  "\"use_compression\":true}"),
            1);
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Transports, TransportTest,
                         ::testing::Values(TransportCase{.name = "PlainConnections"},
                                           TransportCase{.name = "PlainYamux", .mux = true},
                                           TransportCase{.name = "TlsHeadByteYamux", .tls = true, .head_byte = true, .mux = true},
                                           TransportCase{.name = "TlsWithoutHeadByte", .tls = true},
                                           // The client's text frames carry binary bytes.
                                           TransportCase{.name = "WebSocketYamux", .websocket = true, .mux = true},
                                           TransportCase{.name = "WebSocketTlsHeadByteYamux",
                                                         .websocket = true,
                                                         .tls = true,
                                                         .head_byte = true,
                                                         .mux = true}),
                         [](const auto& info) { return info.param.name; });

// "http" proxies share the vhost port: custom domains and subdomains route by Host (without
// case or port), unknown hosts get 404, and a taken domain is a registration error.
TEST_F(TunnelServerTest, HttpProxiesAreRoutedByHost) {
  StartServer({.subdomain_host = "tunnel.test"});
  Client c = NewClient({.mux = true});
  const unsigned short vhost = server_->VhostHttpPort();
  auto run = [](TunnelServerTest* t, Client* c, unsigned short vhost) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await login(c, "", 0));
    msg::Message m2 = msg::NewProxy{.ProxyName = "web", .ProxyType = "http", .CustomDomains = {"App.Test"}};
    CO_ASSERT_TRUE(co_await send(c, m2));
    auto web = co_await next<msg::NewProxyResp>(c);
    CO_ASSERT_TRUE(web.has_value());
    EXPECT_EQ(web->Error, "");
    // The domain was announced as "App.Test" and is answered in lower case, together with the port
    // users have to visit.
    EXPECT_EQ(web->RemoteAddr, "http://app.test:" + std::to_string(vhost));
    msg::Message m3 = msg::NewProxy{.ProxyName = "blog", .ProxyType = "http", .SubDomain = "blog"};
    CO_ASSERT_TRUE(co_await send(c, m3));
    auto blog = co_await next<msg::NewProxyResp>(c);
    CO_ASSERT_TRUE(blog.has_value());
    EXPECT_EQ(blog->Error, "");
    // The same domain in another case than the first time: the conflict below shows that names are
    // compared without case.
    msg::Message m4 = msg::NewProxy{.ProxyName = "copy", .ProxyType = "http", .CustomDomains = {"app.test"}};
    CO_ASSERT_TRUE(co_await send(c, m4));
    auto copy = co_await next<msg::NewProxyResp>(c);
    CO_ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->Error, "router config conflict: app.test");

    // The first host is in mixed case and carries port 8080, and still has to reach the subdomain
    // proxy "blog".
    for (auto [host, proxy] : {std::pair{"BLOG.tunnel.test:8080", "blog"}, std::pair{"app.test", "web"}}) {
      auto work = co_await openWork(c);
      CO_ASSERT_TRUE(work.has_value());
      // Waits until the server has the work connection before the user arrives. The log count is a
      // total, so "blog", first in the list, waits for 1 and "web" for 2. The name is turned into
      // a std::string so that the text is compared and not two pointers.
      CO_ASSERT_TRUE(co_await t->WaitLogged("tunnel recv NewWorkConn", proxy == std::string("blog") ? 1 : 2));
      auto user = co_await connectPublic(vhost);
      CO_ASSERT_TRUE(user.has_value());
      std::string request = std::string("GET /x HTTP/1.1\r\nHost: ") + host + "\r\n\r\n";
      CO_ASSERT_TRUE(co_await net::WriteAll(**user, request));
      msg::StartWorkConn start;
      CO_ASSERT_TRUE(co_await msg::ReadMsgInto(**work, start));
      EXPECT_EQ(start.ProxyName, proxy);
      // The request has to arrive byte for byte as sent, with the Host header's case and port
      // untouched.
      auto forwarded = co_await readN(**work, request.size());
      CO_ASSERT_TRUE(forwarded.has_value());
      EXPECT_EQ(*forwarded, request);
      (void)(*user)->Close();
      (void)(*work)->Close();
    }

    auto stranger = co_await connectPublic(vhost);
    CO_ASSERT_TRUE(stranger.has_value());
    CO_ASSERT_TRUE(co_await net::WriteAll(**stranger, "GET / HTTP/1.1\r\nHost: nobody.test\r\n\r\n"));
    auto status = co_await readN(**stranger, 22);
    CO_ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, "HTTP/1.1 404 Not Found");
  };
  test::RunCoroutine(ioc_, run(this, &c, vhost));
}

// The agent started from a console record names one domain in its web proxy; the others of
// its enabled web endpoints are routed to that proxy too, and the HTTPS port ends TLS with a
// certificate for each name a client asks for (subdomains, custom domains, console routes) and
// then routes like the HTTP port. The tunnel port does the same for the server's own name.
TEST_F(TunnelServerTest, HttpsPortServesEveryRoutedNameWithAMatchingCertificate) {
  // Four endpoints for four outcomes: "docs" is the domain the proxy announces itself, "root" with
  // subdomain "@" stands for the bare corp.test and is added from the record, "old" is disabled,
  // and "tls" is enabled but is no web endpoint, so the last two must get no route.
  const auto agent = nlohmann::json::parse(R"({
    "id": "a1", "email": "me@example.com", "name": "office",
    "endpoints": {
      "docs": {"enabled": true, "type": "https", "wan": {"subDomain": "docs", "domain": "corp.test"}},
      "root": {"enabled": true, "type": "http_https", "wan": {"subDomain": "@", "domain": "corp.test"}},
      "old":  {"enabled": false, "type": "http", "wan": {"subDomain": "old", "domain": "corp.test"}},
      "tls":  {"enabled": true, "type": "end2end", "wan": {"subDomain": "tls", "domain": "corp.test"}}}})");
  // The callback holds its own copy of the record. It is given the announced proxy and returns
  // further host names to route to it.
  StartServer({.subdomain_host = "free-tier.dev.keloway.test",
               .extra_http_hosts = [agent](const msg::NewProxy& p) { return AgentHttpHosts(agent, p.ProxyName); }});
  Client c = NewClient({.tls = true, .head_byte = true, .mux = true}, "dev.keloway.test");
  auto run = [](TunnelServerTest* t, Client* c) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await login(c, "", 0));
    // The name is built from the record's email, id and name plus "http". AgentHttpHosts compares
    // it with the record, so another name would get no extra hosts.
    msg::Message web = msg::NewProxy{
        .ProxyName = "me@example.com+a1+office+http", .ProxyType = "http", .CustomDomains = {"docs.corp.test"}};
    CO_ASSERT_TRUE(co_await send(c, web));
    auto web_resp = co_await next<msg::NewProxyResp>(c);
    CO_ASSERT_TRUE(web_resp.has_value());
    EXPECT_EQ(web_resp->Error, "");
    msg::Message pub = msg::NewProxy{.ProxyName = "http_ab12c-127-0-0-1", .ProxyType = "http", .SubDomain = "ab12c-127-0-0-1"};
    CO_ASSERT_TRUE(co_await send(c, pub));
    auto pub_resp = co_await next<msg::NewProxyResp>(c);
    CO_ASSERT_TRUE(pub_resp.has_value());
    EXPECT_EQ(pub_resp->Error, "");

    struct Visit {
      const char* host;
      const char* proxy;  // null: no route
    };
    // Work connections opened so far. It grows only for hosts with a route, because WaitLogged
    // needs the total count in the log.
    int works = 0;
    for (auto [host, proxy] : {Visit{"docs.corp.test", "me@example.com+a1+office+http"},
                               Visit{"corp.test", "me@example.com+a1+office+http"},
                               Visit{"ab12c-127-0-0-1.free-tier.dev.keloway.test", "http_ab12c-127-0-0-1"},
                               Visit{"old.corp.test", nullptr}, Visit{"tls.corp.test", nullptr}}) {
      SCOPED_TRACE(host);
      // Plays a browser: TLS without a session, on the HTTPS port, with a config that accepts a
      // certificate for exactly this host. A certificate for another name therefore fails the
      // visit, also for the hosts that are expected to get 404.
      Client browser = t->NewClient({.tls = true}, host);
      browser.port = t->server_->VhostHttpsPort();
      ConnPtr work;
      // A host without a route is answered by the server itself, so no work connection is offered
      // for it; an unused one would stay pooled and be taken by a later visit.
      if (proxy) {
        auto opened = co_await openWork(c);
        CO_ASSERT_TRUE(opened.has_value());
        work = *opened;
        CO_ASSERT_TRUE(co_await t->WaitLogged("tunnel recv NewWorkConn", ++works));
      }
      auto user = co_await dial(&browser);
      CO_ASSERT_TRUE(user.has_value());
      std::string request = std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n";
      CO_ASSERT_TRUE(co_await net::WriteAll(**user, request));
      if (!proxy) {
        auto status = co_await readN(**user, 22);
        CO_ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, "HTTP/1.1 404 Not Found");
        continue;
      }
      msg::StartWorkConn start;
      CO_ASSERT_TRUE(co_await msg::ReadMsgInto(*work, start));
      EXPECT_EQ(start.ProxyName, proxy);
      auto forwarded = co_await readN(*work, request.size());
      CO_ASSERT_TRUE(forwarded.has_value());
      EXPECT_EQ(*forwarded, request);
      CO_ASSERT_TRUE(co_await net::WriteAll(*work, "HTTP/1.1 204 No Content\r\n\r\n"));
      // 25 bytes are the status line with its line break; the blank line after it is not read.
      auto answer = co_await readN(**user, 25);
      CO_ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, "HTTP/1.1 204 No Content\r\n");
      (void)(*user)->Close();
      (void)work->Close();
    }
  };
  test::RunCoroutine(ioc_, run(this, &c));
}

// A reload that changes a "tcp" proxy closes it and announces it again at once: its fixed
// remote port (the agent record's "agent" and "end2end" ports) is free again by then.
TEST_F(TunnelServerTest, ProxyAnnouncedAgainRightAfterItsCloseGetsItsRemotePort) {
  StartServer();
  Client c = NewClient({.mux = true});
  // One port for all rounds, so rounds 1 and 2 ask for the port that the round before has just
  // given up.
  const auto port = test::FreeLoopbackPort();
  auto run = [](Client* c, std::uint16_t port) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await login(c, "", 0));
    for (int round = 0; round < 3; ++round) {
      msg::Message announce = msg::NewProxy{.ProxyName = "end2end", .ProxyType = "tcp", .RemotePort = port};
      CO_ASSERT_TRUE(co_await send(c, announce));
      auto resp = co_await next<msg::NewProxyResp>(c);
      CO_ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(resp->Error, "") << "round " << round;
      EXPECT_EQ(resp->RemoteAddr, ":" + std::to_string(port));
      msg::Message close = msg::CloseProxy{.ProxyName = "end2end"};
      // Nothing is awaited after the close, so the next announcement follows it directly on the
      // control stream. The server must have released the listener before it handles that
      // announcement, or binding the same port again would fail.
      CO_ASSERT_TRUE(co_await send(c, close));
    }
  };
  test::RunCoroutine(ioc_, run(&c, port));
}

TEST(AgentRoutesTest, OnlyTheAgentsWebProxyGetsItsEnabledWebDomains) {
  const auto agent = nlohmann::json::parse(R"({
    "id": "a1", "email": "me@example.com", "name": "office",
    "endpoints": {
      "a": {"enabled": true, "type": "http", "wan": {"subDomain": "www", "domain": "corp.test"}},
      "b": {"enabled": true, "type": "https", "wan": {"subDomain": "www", "domain": "corp.test", "prefix": "/api"}},
      "c": {"enabled": true, "type": "http_https", "wan": {"subDomain": "", "domain": "shop.test"}},
      "d": {"enabled": false, "type": "http", "wan": {"subDomain": "off", "domain": "corp.test"}},
      "e": {"enabled": true, "type": "end2end", "wan": {"subDomain": "tls", "domain": "corp.test"}},
      "f": {"enabled": true, "type": "ftp", "wan": {"subDomain": "ftp", "domain": "corp.test"}},
      "g": "not an endpoint"}})");
  EXPECT_EQ(AgentHttpHosts(agent, "me@example.com+a1+office+http"),
            (std::vector<std::string>{"www.corp.test", "shop.test"}));
  // Each name misses in one way: another proxy kind at the end, another email, and a name that is
  // not built from a record at all.
  for (const char* other : {"me@example.com+a1+office+end2end", "other@example.com+a1+office+http", "http_x"})
    EXPECT_TRUE(AgentHttpHosts(agent, other).empty()) << other;
  // Without a record there are no extra hosts, and the lookup must not throw on the null value.
  EXPECT_TRUE(AgentHttpHosts(nullptr, "++" "+http").empty());
}

struct LoginCase {
  std::string name;
  std::string client_token;
  std::string refuse_login;
  std::string want_error;
};

class LoginTest : public TunnelServerTest, public ::testing::WithParamInterface<LoginCase> {};

// A refused login gets exactly the refusal text and the connection ends.
TEST_P(LoginTest, RefusedLoginCarriesTheText) {
  TunnelFaults faults;
  faults.refuse_login = GetParam().refuse_login;
  // Set before the server starts, so the first login already meets the refusal.
  faults_.Set(faults);
  StartServer();
  Client c = NewClient();
  c.token = GetParam().client_token;
  auto run = [](Client* c, std::string want) -> asio::awaitable<void> {
    // The refusal arrives as an ordinary answer, so the Result holds a value and the text is in
    // its Error member.
    auto resp = co_await login(c, "", 1);
    CO_ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->Error, want);
    EXPECT_EQ(resp->RunID, "");
    std::byte b;
    // Reads from the connection itself and not from the encrypted layer. The server has to end it
    // in order: another error, such as a reset, would fail the check below.
    auto more = co_await c->control->Read({&b, 1});
    CO_ASSERT_FALSE(more.has_value());
    EXPECT_TRUE(engine::IsEndOfStream(more.error())) << more.error().Text();
  };
  test::RunCoroutine(ioc_, run(&c, GetParam().want_error));
}

// The first case fails on the token with the switch unused; the second has the right token, so its
// refusal can come only from the switch.
INSTANTIATE_TEST_SUITE_P(Refusals, LoginTest,
                         ::testing::Values(LoginCase{"WrongToken", "not-the-token", "", "authorization failed"},
                                           LoginCase{"Switch", kDevTunnelToken, "your account is suspended",
                                                     "your account is suspended"}),
                         [](const auto& info) { return info.param.name; });

// The proxy switches: a refused name gets the refusal text, an ignored NewProxy gets no answer,
// and without Pong a Ping stays unanswered until the switch is off again. Unsupported types
// and names in use are refused.
TEST_F(TunnelServerTest, ProxyAndHeartbeatSwitches) {
  StartServer();
  Client c = NewClient({.mux = true});
  Client other = NewClient({.mux = true});
  auto run = [](FaultSwitches* faults, Client* c, Client* other) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await login(c, "", 0));
    CO_ASSERT_TRUE(co_await login(other, "", 0));
    // Set replaces the switches as a whole. f is changed step by step and handed over again, so
    // the refusal of "db" stays in force until the empty TunnelFaults near the end.
    TunnelFaults f;
    f.refuse_proxies = {{"db", "port 5432 is not allowed"}};
    faults->Set(f);
    msg::Message m5 = msg::NewProxy{.ProxyName = "db", .ProxyType = "tcp"};
    CO_ASSERT_TRUE(co_await send(c, m5));
    auto refused = co_await next<msg::NewProxyResp>(c);
    CO_ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->Error, "port 5432 is not allowed");

    // The same name is tried twice: refused as "udp", it must not stay reserved, or the "tcp"
    // attempt that follows would fail.
    for (auto [type, want] : {std::pair{"udp", "proxy type [udp] is not supported"}, std::pair{"tcp", ""}}) {
      msg::Message m6 = msg::NewProxy{.ProxyName = "svc", .ProxyType = type};
      CO_ASSERT_TRUE(co_await send(c, m6));
      auto resp = co_await next<msg::NewProxyResp>(c);
      CO_ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(resp->Error, want);
    }
    msg::Message m7 = msg::NewProxy{.ProxyName = "svc", .ProxyType = "tcp"};
    // Proxy names are shared by all clients of the server: "svc" is held by the first client, so
    // the second one is turned down.
    CO_ASSERT_TRUE(co_await send(other, m7));
    auto taken = co_await next<msg::NewProxyResp>(other);
    CO_ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->Error, "proxy [svc] is already in use");

    f.ignore_new_proxy = true;
    faults->Set(f);
    msg::Message m8 = msg::NewProxy{.ProxyName = "quiet", .ProxyType = "tcp"};
    CO_ASSERT_TRUE(co_await send(c, m8));
    // The Ping shows that the ignored proxy got no answer. next fails on a NewProxyResp, so a Pong
    // as the next message means that none was sent before it.
    msg::Message m9 = msg::Ping{};
    CO_ASSERT_TRUE(co_await send(c, m9));
    CO_ASSERT_TRUE(co_await next<msg::Pong>(c));

    f.ignore_new_proxy = false;
    f.no_pong = true;
    faults->Set(f);
    msg::Message m10 = msg::Ping{};
    CO_ASSERT_TRUE(co_await send(c, m10));
    // The same check the other way round: the Ping went first, so if the answer to "loud" is the
    // next message, no Pong came before it.
    msg::Message m11 = msg::NewProxy{.ProxyName = "loud", .ProxyType = "tcp"};
    CO_ASSERT_TRUE(co_await send(c, m11));
    auto loud = co_await next<msg::NewProxyResp>(c);
    CO_ASSERT_TRUE(loud.has_value());
    EXPECT_EQ(loud->ProxyName, "loud");
    faults->Set(TunnelFaults{});
    msg::Message m12 = msg::Ping{};
    CO_ASSERT_TRUE(co_await send(c, m12));
    CO_ASSERT_TRUE(co_await next<msg::Pong>(c));
  };
  test::RunCoroutine(ioc_, run(&faults_, &c, &other));
}

// The server asks for pool_count work connections at login and for one more each time a
// public connection takes one; a public connection that gets none in time is closed.
TEST_F(TunnelServerTest, WorkConnectionPoolIsKeptFull) {
  // The short limit lets the last step, where a user waits in vain, end after 200 ms.
  StartServer({.work_conn_timeout = std::chrono::milliseconds(200)});
  Client c = NewClient();
  auto run = [](TunnelServerTest* t, Client* c) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await login(c, "", 2));
    // The Ping bounds the wait. next for a work-connection request fails on a Pong, so both
    // requests must come before the Pong that answers this Ping.
    msg::Message m13 = msg::Ping{};
    CO_ASSERT_TRUE(co_await send(c, m13));
    for (int i = 0; i < 2; ++i) CO_ASSERT_TRUE(co_await next<msg::ReqWorkConn>(c));
    CO_ASSERT_TRUE(co_await next<msg::Pong>(c));

    msg::Message m14 = msg::NewProxy{.ProxyName = "svc", .ProxyType = "tcp"};
    CO_ASSERT_TRUE(co_await send(c, m14));
    auto svc = co_await next<msg::NewProxyResp>(c);
    CO_ASSERT_TRUE(svc.has_value());
    auto work = co_await openWork(c);
    CO_ASSERT_TRUE(work.has_value());
    // The connection has to be in the pool before the user arrives; otherwise the user might not
    // find it there, and the request checked below could have another cause.
    CO_ASSERT_TRUE(co_await t->WaitLogged("tunnel recv NewWorkConn", 1));
    auto user = co_await connectPublic(portOf(svc->RemoteAddr));
    CO_ASSERT_TRUE(user.has_value());
    msg::StartWorkConn start;
    CO_ASSERT_TRUE(co_await msg::ReadMsgInto(**work, start));
    // A Ping again as the limit: the request that refills the pool must be on its way before the
    // Pong.
    msg::Message m15 = msg::Ping{};
    CO_ASSERT_TRUE(co_await send(c, m15));
    CO_ASSERT_TRUE(co_await next<msg::ReqWorkConn>(c));
    CO_ASSERT_TRUE(co_await next<msg::Pong>(c));

    // Nothing pooled now and nothing answers the request: the user is let go.
    auto late = co_await connectPublic(portOf(svc->RemoteAddr));
    CO_ASSERT_TRUE(late.has_value());
    std::byte b;
    // The client never answers the request for another work connection, so this read ends when the
    // server gives up and closes the user's connection.
    auto read = co_await (*late)->Read({&b, 1});
    EXPECT_FALSE(read.has_value());
  };
  test::RunCoroutine(ioc_, run(this, &c));
  // The first user was served from the pool, so exactly one timeout, that of the late user, may be
  // logged.
  EXPECT_EQ(Count("timeout waiting for a work connection"), 1) << log_text_.str();
}

// Dropping control connections ends the client's session and frees its ports and names; the
// client logs in again under its run id and registers the same proxy.
TEST_F(TunnelServerTest, DroppedClientLogsInAgainWithItsRunId) {
  StartServer();
  Client c = NewClient({.mux = true});
  auto run = [](TunnelServer* server, Client* c) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await login(c, "", 0));
    const std::string run_id = c->run_id;
    msg::Message m16 = msg::NewProxy{.ProxyName = "svc", .ProxyType = "tcp"};
    CO_ASSERT_TRUE(co_await send(c, m16));
    auto svc = co_await next<msg::NewProxyResp>(c);
    CO_ASSERT_TRUE(svc.has_value());

    server->DropControls();
    // Waits for the server to end the control stream; a message that still arrived here would fail
    // the check.
    auto gone = co_await msg::ReadMsg(*c->enc);
    EXPECT_FALSE(gone.has_value());
    bool refused = false;
    // The port may close a little later than the control stream, so the test connects up to 100
    // times, 10 ms apart, until it is refused. Connections that still succeed are dropped at once.
    for (int i = 0; i < 100 && !refused; ++i) {
      refused = !(co_await connectPublic(portOf(svc->RemoteAddr))).has_value();
      if (!refused) co_await sleepFor(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);

    // A new Client without a session, so login dials again instead of opening a stream on the dead
    // connection. The token is left at its default, the one the first client used.
    Client again{.transport = c->transport, .port = c->port, .tls = c->tls};
    auto resp = co_await login(&again, run_id.c_str(), 0);
    CO_ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->RunID, run_id);
    msg::Message m17 = msg::NewProxy{.ProxyName = "svc", .ProxyType = "tcp"};
    CO_ASSERT_TRUE(co_await send(&again, m17));
    auto back = co_await next<msg::NewProxyResp>(&again);
    CO_ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Error, "");
  };
  test::RunCoroutine(ioc_, run(server_.get(), &c));
}

// How a client goes away: its control connection alone ends, or the transport under it.
enum class Departure { kControlClosed, kTransportClosed };

struct ReleaseCase {
  std::string name;
  TransportCase transport;
  Departure departure;
};

class ProxyReleaseTest : public TunnelServerTest, public ::testing::WithParamInterface<ReleaseCase> {};

// A client that goes away frees its proxy names and ports at once: another client registers
// the same name right after, over every transport and however the first one left.
TEST_P(ProxyReleaseTest, ProxyNamesAreFreeAsSoonAsTheClientIsGone) {
  StartServer();
  Client first = NewClient(GetParam().transport);
  Client second = NewClient(GetParam().transport);
  auto run = [](Client* first, Client* second, Departure departure) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await login(first, "", 0));
    msg::Message announce = msg::NewProxy{.ProxyName = "plain", .ProxyType = "tcp"};
    CO_ASSERT_TRUE(co_await send(first, announce));
    auto registered = co_await next<msg::NewProxyResp>(first);
    CO_ASSERT_TRUE(registered.has_value());
    CO_ASSERT_TRUE(registered->Error.empty());

    // With mux, closing the control stream leaves the session and its TCP connection up, so the
    // server has to react to the stream alone. Without a session the control connection is the
    // transport itself, which is why the last branch closes it.
    if (departure == Departure::kControlClosed) {
      (void)first->control->Close();
    } else if (first->session) {
      // The TCP connection under the session goes, without a word on any stream.
      (void)first->session->Connection()->Close();
    } else {
      (void)first->control->Close();
    }
    const auto left = std::chrono::steady_clock::now();

    CO_ASSERT_TRUE(co_await login(second, "", 0));
    std::string last_error;
    // The server may notice the departure only after the second client's first attempt, so a
    // refused name is tried again every 20 ms. The loop stops after 3 s to report the last
    // refusal, but the limit that counts is the one second checked below, which includes the
    // second login.
    for (;;) {
      CO_ASSERT_TRUE(co_await send(second, announce));
      auto again = co_await next<msg::NewProxyResp>(second);
      CO_ASSERT_TRUE(again.has_value());
      last_error = again->Error;
      if (last_error.empty() || std::chrono::steady_clock::now() - left > std::chrono::seconds(3)) break;
      co_await sleepFor(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(last_error, "");
    EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(1));
    if (first->session) (void)first->session->Close();
    if (second->session) (void)second->session->Close();
  };
  test::RunCoroutine(ioc_, run(&first, &second, GetParam().departure));
}

INSTANTIATE_TEST_SUITE_P(
    Departures, ProxyReleaseTest,
    ::testing::Values(
        ReleaseCase{"PlainConnectionClosed", {}, Departure::kTransportClosed},
        ReleaseCase{"YamuxControlStreamClosed", {.mux = true}, Departure::kControlClosed},
        ReleaseCase{"YamuxConnectionClosed", {.mux = true}, Departure::kTransportClosed},
        ReleaseCase{"TlsYamuxConnectionClosed", {.tls = true, .head_byte = true, .mux = true},
                    Departure::kTransportClosed},
        ReleaseCase{"TlsPlainConnectionClosed", {.tls = true}, Departure::kTransportClosed},
        ReleaseCase{"WebSocketYamuxConnectionClosed", {.websocket = true, .mux = true}, Departure::kTransportClosed},
        ReleaseCase{"WebSocketTlsYamuxControlStreamClosed", {.websocket = true, .tls = true, .head_byte = true, .mux = true},
                    Departure::kControlClosed},
        ReleaseCase{"WebSocketTlsYamuxConnectionClosed", {.websocket = true, .tls = true, .head_byte = true, .mux = true},
                    Departure::kTransportClosed}),
    [](const auto& info) { return info.param.name; });

// The agent's tunnel service run on threads of its own: once it is closed and RunBlocking has
// returned, its connection has ended and the server has freed its proxy for the next client.
TEST_F(TunnelServerTest, ClosedServiceLeavesItsProxyNameFree) {
  // A token of its own, which the service and the later client both have to use instead of the
  // default.
  StartServer({.token = "agent-token"});
  auto cfg = engine::config::GetDefaultClientConf();
  // Cleared so that the service connects to the server directly and not through a proxy from the
  // default configuration.
  cfg.HTTPProxy.clear();
  cfg.ServerAddr = "127.0.0.1";
  cfg.ServerPort = server_->TunnelPort();
  cfg.Token = "agent-token";
  auto pxy = std::make_shared<engine::config::TCPProxyConf>();
  pxy->ProxyName = "plain";
  pxy->ProxyType = "tcp";
  pxy->LocalIP = "127.0.0.1";
  // No user visits the proxy in this test, so nothing needs to listen on this local port.
  pxy->LocalPort = 9;
  auto service = engine::service::NewService({{"plain", pxy}}, {}, "", cfg).value();
  // RunBlocking holds this thread until the service is closed, while the server stays on the
  // test's thread and context.
  std::thread runner([service] { (void)service->RunBlocking(2); });
  test::RunCoroutine(ioc_, [](TunnelServerTest* t) -> asio::awaitable<void> {
    // Closing before the proxy is announced would prove nothing, as there would be no name to set
    // free.
    EXPECT_TRUE(co_await t->WaitLogged("tunnel recv NewProxy {\"proxy_name\":\"plain\"", 1));
  }(this));

  // The server's io_context keeps running while the service closes.
  auto closed = std::async(std::launch::async, [&] {
    // Joining blocks until RunBlocking returns. On the test's own thread that would halt the
    // server just when the service is taking leave of it.
    service->Close();
    runner.join();
  });
  while (closed.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // The context runs in slices of 10 ms so that the loop can look at the future in between;
    // restart makes it usable again if the slice before ran out of work.
    ioc_.restart();
    ioc_.run_for(std::chrono::milliseconds(10));
  }

  Client next_agent = NewClient({.mux = true});
  next_agent.token = "agent-token";
  // One attempt without a retry: after the join the name has to be free already.
  auto run = [](Client* c) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await login(c, "", 0));
    msg::Message announce = msg::NewProxy{.ProxyName = "plain", .ProxyType = "tcp"};
    CO_ASSERT_TRUE(co_await send(c, announce));
    auto resp = co_await next<msg::NewProxyResp>(c);
    CO_ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->Error, "");
    (void)c->session->Close();
  };
  test::RunCoroutine(ioc_, run(&next_agent));
}

// The scenario file's "tunnel" member overrides the start-up switches while it is present;
// each new "dropControl" value drops once, and a malformed member changes nothing.
TEST(FaultWatcherTest, ScenarioSwitchesOverrideStartupSwitches) {
  test::TempDir dir;
  auto path = dir.Path() / "scenario.json";
  auto write = [&path](const std::string& text, int tick) {
    std::ofstream(path, std::ios::trunc) << text;
    // Sets the file time by hand, one second further ahead with each write, so that quick
    // successive writes never share a time and cannot be mistaken for the same version.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(tick));
  };
  write(R"({"tunnel": {"refuseLogin": "closed for today", "dropControl": 1}})", 1);
  ScenarioFile scenario(path);
  TunnelFaults base;
  base.no_pong = true;
  FaultSwitches switches(base);
  std::atomic<int> drops = 0;
  // The constructor already applies the file: the checks below see its switches and its first drop
  // without a call to Poll.
  FaultWatcher watcher(scenario, base, switches, [&drops] { ++drops; });
  EXPECT_EQ(switches.Get().refuse_login, "closed for today");
  // The file does not mention noPong, so the start-up value shows through; the override works
  // switch by switch.
  EXPECT_TRUE(switches.Get().no_pong);
  EXPECT_EQ(drops, 1);

  // refuseLogin is gone from the file, so it falls back to the start-up value instead of keeping
  // the old text. dropControl is still 1 and causes no second drop, and "*" refuses proxies of
  // whatever name.
  write(R"({"tunnel": {"dropControl": 1, "refuseProxies": {"*": "no"}}})", 2);
  watcher.Poll();
  EXPECT_EQ(switches.Get().refuse_login, "");
  EXPECT_EQ(switches.Get().ProxyRefusal("any"), "no");
  EXPECT_EQ(drops, 1);

  // noPong is a string here and not a boolean, which spoils the whole member: the refusal from the
  // last good version stays, and the new dropControl value is not acted on.
  write(R"({"tunnel": {"noPong": "yes", "dropControl": 2}})", 3);
  watcher.Poll();
  EXPECT_EQ(switches.Get().ProxyRefusal("any"), "no");
  EXPECT_EQ(drops, 1);

  // The value 2 now comes in a well-formed member and does cause a drop, which shows that the
  // rejected version did not use it up.
  write(R"({"tunnel": {"dropControl": 2}})", 4);
  watcher.Poll();
  EXPECT_EQ(drops, 2);
}

}  // namespace
}  // namespace kyr::devserver

namespace kyr::devserver {
namespace {

// Switches in the scenario file hold from the start of the process: its very first login is
// refused, before any change of the file.
TEST(DevServerProcessTest, ScenarioRefusalHoldsFromTheFirstLogin) {
  auto scenario = nlohmann::json::parse(R"({"tunnel": {"refuseLogin": "closed for maintenance"}})");
  test::DevServer server(KYR_DEVSERVER_BINARY, scenario, test::DevServerOptions{.tunnel = true});
  asio::io_context ioc;
  // A plain client with the default token, built by hand because there is no fixture here. The
  // server is a separate process, so this io_context runs nothing but the client.
  Client c{.port = server.TunnelPort()};
  auto resp = test::RunCoroutine(ioc, login(&c, "", 1));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Error, "closed for maintenance");
  EXPECT_EQ(resp->RunID, "");
}

}  // namespace
}  // namespace kyr::devserver

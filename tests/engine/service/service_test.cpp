/*
 * Runs a Service against a scripted tunnel server on loopback and checks what it sends at login,
 * how it waits between attempts and what it logs. Listen comes before Start, because it puts the
 * server's port into the config that Start passes on; Start then spawns Run, whose result lands in
 * result_. ServiceDeps replaces the sleep, the clock, the login timeout and the manager factory,
 * so delays of many seconds are recorded and not waited for. Client and server share one
 * io_context that moves only while a test runs it, and hooks called from a sleep or from the
 * factory place an event at an exact point of a reconnect.
 */
#include "engine/service/service.h"

#include <gtest/gtest.h>

#include "engine/auth/auth_key.h"
#include "engine/config/client_common_conf.h"
#include "engine/io/errors.h"
#include "kyr/build_settings.h"
#include "support/run_coroutine.h"
#include "support/tcp_test_server.h"
#include "tunnel_peer.h"

namespace kyr::engine::service {
namespace {

using namespace std::chrono_literals;
using test::RunUntil;
using test::TunnelListener;

// The arguments of one requested sleep. Equality covers all three, so a test pins the factors lo
// and hi as well as the base delay; comparing the doubles exactly works because they are stored
// untouched.
struct SleepCall {
  std::chrono::nanoseconds d;
  double lo;
  double hi;
  friend bool operator==(const SleepCall&, const SleepCall&) = default;
};
// Lets the test library print readable values when two lists of sleeps differ.
std::ostream& operator<<(std::ostream& os, const SleepCall& c) {
  return os << "(" << std::chrono::duration_cast<std::chrono::milliseconds>(c.d).count() << "ms, " << c.lo << ", "
            << c.hi << ")";
}

// What the scripted server saw and what it answers.
struct ServerScript {
  std::vector<msg::Login> logins;
  std::vector<msg::LoginResp> answers;   // one per login; the last one repeats
  bool close_after_login = false;        // ends each control connection right after answering
  bool silent = false;                   // never answers
  std::vector<TunnelListener::Client> clients;
};

// Serves one login after the other until Accept fails, which ends the coroutine once the listener
// is stopped. The script is shared with the fixture, but the listener is a plain pointer and must
// outlive this coroutine.
asio::awaitable<void> serveLogins(TunnelListener* listener, std::shared_ptr<ServerScript> script) {
  for (;;) {
    auto client = co_await listener->Accept();
    if (!client) co_return;
    // Recorded before the login is read, so the fixture can close the connection even if no login
    // ever arrives.
    script->clients.push_back(*client);
    auto login = co_await client->control->ReadLogin();
    if (!login) continue;
    script->logins.push_back(*login);
    // The connection stays open in clients, so the waiting side sees neither an answer nor an end.
    if (script->silent) continue;
    // With two answers the third login gives min(3, 2) - 1 = 1, the second answer again. Unless
    // silent is set, answers needs at least one entry, because with none the unsigned subtraction
    // wraps.
    auto index = std::min(script->logins.size(), script->answers.size()) - 1;
    // A copy, since sending moves from it and the same entry may have to answer later logins.
    msg::LoginResp answer = script->answers[index];
    (void)co_await client->control->SendLoginResp(std::move(answer));
    if (script->close_after_login) client->Close();
  }
}

// A DNS server on a loopback UDP port: A queries for `name` get 127.0.0.1, every other query an
// empty answer.
asio::awaitable<void> serveDns(std::shared_ptr<asio::ip::udp::socket> socket, std::string name,
                               std::shared_ptr<int> queries) {
  std::array<unsigned char, 512> buf;
  for (;;) {
    asio::ip::udp::endpoint peer;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), peer, kUseTuple);
    if (ec) co_return;
    // The question follows the fixed 12-byte DNS header.
    std::size_t pos = 12;
    std::string qname;
    // Names are labels with a length byte in front, ended by a zero. For tunnel.test pos goes from
    // 12 to 19 to 24, where the zero stands, and the dots are put back between the labels.
    while (pos < n && buf[pos] != 0) {
      std::size_t len = buf[pos];
      if (!qname.empty()) qname += '.';
      // The length is clamped to the bytes received, so a label that claims more than the packet
      // holds is cut at n.
      qname.append(reinterpret_cast<const char*>(&buf[pos + 1]), std::min(len, n - pos - 1));
      pos += len + 1;
    }
    // The zero byte, two bytes of type and two of class must all be there; a shorter packet gets
    // no answer.
    if (pos + 5 > n) continue;
    // Big-endian; type 1 is an A query.
    int qtype = buf[pos + 1] << 8 | buf[pos + 2];
    ++*queries;
    bool found = qname == name && qtype == 1;
    // The reply starts as a copy of header and question, which keeps the query's id. Whatever
    // followed the question is dropped.
    std::vector<unsigned char> out(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos + 5));
    out[2] = 0x81;  // a response to a recursive query
    out[3] = 0x80;  // recursion available, no error
    out[7] = found ? 1 : 0;
    // The authority and additional counts must be zero, because the records they may have counted
    // in the query were not copied.
    std::fill(out.begin() + 8, out.begin() + 12, 0);
    // One answer record: a pointer back to the name at offset 12, type A, class IN, 60 seconds to
    // live, then four address bytes.
    if (found) out.insert(out.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
    auto [sec, sent] = co_await socket->async_send_to(asio::buffer(out), peer, kUseTuple);
    if (sec) co_return;
  }
}

// Both pointers are held by the coroutine, so service and result stay alive until Run returns. The
// optional is empty for as long as Run is going.
asio::awaitable<void> runService(std::shared_ptr<Service> service, std::shared_ptr<std::optional<Result<void>>> out) {
  *out = co_await service->Run();
}

class ServiceTest : public ::testing::Test {
 protected:
  // The proxy setting is cleared so that a default value can't divert the dials away from the
  // loopback server. Tests adjust cfg_ further before they call Start.
  ServiceTest() {
    cfg_ = config::GetDefaultClientConf();
    cfg_.HTTPProxy.clear();
    cfg_.ServerAddr = "127.0.0.1";
    cfg_.Token = "s3cret";
    cfg_.HeartbeatInterval = 0;
    cfg_.User = "alice";
    cfg_.Metas = {{"agent", "a-1"}};
  }

  // Closes the client, the listener and the server's connections first, so that every pending wait
  // can end, then gives Run two seconds to return. The last 100 ms let the detached coroutines
  // finish while the members they use still exist.
  ~ServiceTest() override {
    if (service_) service_->Close();
    if (listener_) listener_->Stop();
    for (auto& c : script_->clients) c.Close();
    RunUntil(ioc_, [&] { return result_->has_value(); }, 2s);
    // A context that has run out of work counts as stopped, and run_for would return at once
    // without this.
    ioc_.restart();
    ioc_.run_for(100ms);
  }

  // Stands in for the service's sleep: notes the request, calls the hook and returns the delay
  // without waiting. The entry is added before the hook runs, so the hook sees 1 for the first
  // sleep and may change the clock, reload or close the service during it.
  static asio::awaitable<std::chrono::nanoseconds> recordSleep(ServiceTest* t, std::chrono::nanoseconds d, double lo,
                                                                double hi) {
    t->sleeps_.push_back({d, lo, hi});
    if (t->on_sleep_) t->on_sleep_(t->sleeps_.size());
    co_return d;
  }

  // The token is handed to the listener here, so a test that wants another one must set it
  // earlier.
  void Listen(bool tcp_mux) {
    cfg_.TCPMux = tcp_mux;
    listener_ = std::make_unique<TunnelListener>(ioc_, tcp_mux, cfg_.Token);
    cfg_.ServerPort = listener_->Port();
    asio::co_spawn(ioc_, serveLogins(listener_.get(), script_), asio::detached);
  }

  void Start(config::ProxyConfMap proxies = {}) {
    ServiceDeps deps;
    // Wraps the fake factory so that the hook runs while the service is still waiting for its new
    // manager. The count it gets includes the one just made.
    deps.manager_factory = [this](auto send_ch, const auto& cfg, int port, auto ctx) {
      auto made = managers_.Factory()(std::move(send_ch), cfg, port, std::move(ctx));
      if (on_new_control_) on_new_control_(managers_.Count());
      return made;
    };
    deps.sleep = [this](std::chrono::nanoseconds d, double lo, double hi) { return recordSleep(this, d, lo, hi); };
    // Read through the fixture at each call, so a test moves the service's clock by changing now_.
    deps.now = [this] { return now_; };
    deps.log_output = &log_.Output();
    deps.login_timeout = login_timeout_;
    auto made = Service::Create(ioc_.get_executor(), std::move(proxies), {}, "", cfg_, std::move(deps));
    // A failed assertion returns from Start only, not from the test that called it.
    ASSERT_TRUE(made) << made.error().Text();
    service_ = *made;
    asio::co_spawn(ioc_, runService(service_, result_), asio::detached);
  }

  bool WaitResult(std::chrono::steady_clock::duration limit = 5s) {
    return RunUntil(ioc_, [&] { return result_->has_value(); }, limit);
  }

  // Declared first and so destroyed last: sockets and timers of the later members must not outlive
  // their context.
  asio::io_context ioc_;
  test::LogCapture log_;
  test::FakeManagers managers_;
  config::ClientCommonConf cfg_;
  std::unique_ptr<TunnelListener> listener_;
  std::shared_ptr<ServerScript> script_ = std::make_shared<ServerScript>();
  std::shared_ptr<Service> service_;
  std::shared_ptr<std::optional<Result<void>>> result_ = std::make_shared<std::optional<Result<void>>>();
  std::vector<SleepCall> sleeps_;
  std::function<void(std::size_t)> on_sleep_;
  // Called while a control connection is being made (with how many have been), after it took
  // its copy of the proxy definitions.
  std::function<void(std::size_t)> on_new_control_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::chrono::nanoseconds login_timeout_ = 10s;
};

TEST_F(ServiceTest, LoginAnnouncesTheClientAndPrefixesLaterLinesWithTheRunId) {
  // The fields are version, run id, UDP port and error text; an empty error text means the login
  // is accepted.
  script_->answers = {{"0.45.0", "r-42", 7001, ""}};
  Listen(true);
  Start({{"web", nullptr}});
  ASSERT_TRUE(log_.WaitFor(ioc_, "login to server success"));
  ASSERT_EQ(script_->logins.size(), 1u);
  const auto& login = script_->logins[0];
  EXPECT_EQ(login.Version, "0.45.0");
  EXPECT_EQ(login.Os, settings::kPlatform);
  EXPECT_EQ(login.Arch, settings::kArch);
  EXPECT_EQ(login.User, "alice");
  EXPECT_EQ(login.PoolCount, 1);
  // The server has not assigned a run id yet, so the first login carries none.
  EXPECT_EQ(login.RunID, "");
  EXPECT_TRUE(login.Hostname.empty());
  EXPECT_EQ(login.Metas, (msg::StringMap{{"agent", "a-1"}}));
  // The key depends on the time of the login, so the expected value is computed from the timestamp
  // that was sent.
  EXPECT_EQ(login.PrivilegeKey, auth::GetAuthKey("s3cret", login.Timestamp));

  EXPECT_GE(log_.Find("[r-42] login to server success, get run id [r-42], server udp port [7001]"), 0);
  EXPECT_EQ(service_->RunID(), "r-42");
  // The control connection now runs the configured proxies.
  ASSERT_TRUE(RunUntil(ioc_, [&] { return managers_.Count() == 1; }));
  EXPECT_EQ(managers_.Last()->Reloaded(), std::vector<std::string>{"web"});
  auto announced = test::RunCoroutine(ioc_, script_->clients[0].control->RecvKind<msg::NewProxy>());
  ASSERT_TRUE(announced) << announced.error().Text();
  EXPECT_EQ(announced->ProxyName, "web");

  // A deliberate Close ends Run with success, unlike a refused login.
  service_->Close();
  ASSERT_TRUE(WaitResult());
  EXPECT_TRUE(result_->value());
}

TEST_F(ServiceTest, RefusedFirstLoginEndsRunWithTheServerText) {
  script_->answers = {{"0.45.0", "", 0, "token in login doesn't match token from configuration"}};
  Listen(false);
  Start();
  ASSERT_TRUE(WaitResult());
  ASSERT_FALSE(result_->value());
  EXPECT_EQ(result_->value().error().Text(), "token in login doesn't match token from configuration");

  auto lines = log_.Lines();
  int refused = log_.Find("[E] ");
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(lines[refused].ends_with("] token in login doesn't match token from configuration\n")) << lines[refused];
  // The search starts at the error line, and the strict comparison then proves that the warning
  // was logged after it.
  int warned = log_.Find("[W] ", refused);
  ASSERT_GT(warned, refused);
  EXPECT_TRUE(lines[warned].ends_with(
      "] login to server failed: token in login doesn't match token from configuration\n"))
      << lines[warned];
  // A control connection, and with it a manager, is made only after an accepted login.
  EXPECT_EQ(managers_.Count(), 0u);
}

TEST_F(ServiceTest, WithoutLoginFailExitTheFirstLoginIsRetriedAfterAboutTenSeconds) {
  cfg_.LoginFailExit = false;
  script_->answers = {{"0.45.0", "", 0, "server busy"}, {"0.45.0", "r-2", 0, ""}};
  Listen(false);
  Start();
  ASSERT_TRUE(log_.WaitFor(ioc_, "login to server success"));
  // The whole list is compared, so this also shows that the service slept just once before the
  // second login.
  EXPECT_EQ(sleeps_, (std::vector<SleepCall>{{10s, 0.9, 1.1}}));
  EXPECT_GE(log_.Find("login to server failed: server busy"), 0);
  EXPECT_FALSE(result_->has_value());
}

TEST_F(ServiceTest, LoginFailsWhenTheAnswerDoesNotComeInTime) {
  script_->silent = true;
  login_timeout_ = 100ms;
  Listen(true);
  auto started = std::chrono::steady_clock::now();
  Start();
  ASSERT_TRUE(WaitResult());
  ASSERT_FALSE(result_->value());
  EXPECT_TRUE(IsTimeout(result_->value().error())) << result_->value().error().Text();
  // Far below the fixture's default of ten seconds, so it was the 100 ms limit that ended the
  // attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_GE(log_.Find("login to server failed: "), 0);
}

TEST_F(ServiceTest, ReconnectsWithThePreviousRunIdAndTheProxiesOfAReloadWhileReconnecting) {
  script_->answers = {{"0.45.0", "r-1", 0, ""}, {"0.45.0", "r-2", 0, ""}};
  Listen(true);
  Start({{"web", nullptr}});
  ASSERT_TRUE(log_.WaitFor(ioc_, "get run id [r-1]"));
  // Set only after the first login, so the reload falls into the sleep before the reconnect, when
  // no control connection is up.
  on_sleep_ = [this](std::size_t) { ASSERT_TRUE(service_->ReloadConf({{"api", nullptr}}, {})); };
  script_->clients[0].Close();

  ASSERT_TRUE(log_.WaitFor(ioc_, "get run id [r-2]"));
  ASSERT_EQ(script_->logins.size(), 2u);
  // Sending the old id lets the server recognise the client; the new answer then replaces it, as
  // the r-2 log prefix shows.
  EXPECT_EQ(script_->logins[1].RunID, "r-1");
  EXPECT_EQ(sleeps_, (std::vector<SleepCall>{{1s, 0, 0.5}}));
  EXPECT_GE(log_.Find("[r-1] try to reconnect to server..."), 0);
  EXPECT_GE(log_.Find("[r-2] login to server success"), 0);

  ASSERT_TRUE(RunUntil(ioc_, [&] { return managers_.Count() == 2; }));
  EXPECT_EQ(managers_.made[0]->Reloaded(), std::vector<std::string>{"web"});  // the dead one starts nothing
  EXPECT_EQ(managers_.made[1]->Reloaded(), std::vector<std::string>{"api"});
}

TEST_F(ServiceTest, ControlConnectionDeathsBackOffAfterThreeQuickReconnectsAndResetAfterAMinute) {
  cfg_.TCPMux = false;
  // The single answer repeats, so each login succeeds and is cut off right away. Each sleep
  // therefore belongs to one death of the control connection.
  script_->answers = {{"0.45.0", "r", 0, ""}};
  script_->close_after_login = true;
  on_sleep_ = [this](std::size_t n) {
    // The sleeps don't advance now_, so to the service the first six deaths happen at one moment.
    // The jump is made during sleep six and shows in the delay of sleep seven.
    if (n == 6) now_ += 61s;  // a minute has passed by the sixth reconnect
    if (n == 7) service_->Close();
  };
  Listen(false);
  Start();
  ASSERT_TRUE(WaitResult());
  EXPECT_TRUE(result_->value());
  ASSERT_TRUE(RunUntil(ioc_, [&] { return sleeps_.size() >= 7; }));
  // Three quick reconnects with the short factors, then 1, 2 and 4 seconds, then the quick delay
  // again because the clock moved by more than a minute.
  EXPECT_EQ(sleeps_, (std::vector<SleepCall>{{1s, 0, 0.5},
                                             {1s, 0, 0.5},
                                             {1s, 0, 0.5},
                                             {1s, 0.9, 1.1},
                                             {2s, 0.9, 1.1},
                                             {4s, 0.9, 1.1},
                                             {1s, 0, 0.5}}));
  for (const char* line : {"wait 1s to reconnect", "wait 2s to reconnect", "wait 4s to reconnect"}) {
    EXPECT_GE(log_.Find(line), 0) << line;
  }
}

TEST_F(ServiceTest, FailingReconnectsRetryWithDoublingDelaysUpToTwentySeconds) {
  script_->answers = {{"0.45.0", "r-1", 0, ""}};
  Listen(false);
  Start();
  ASSERT_TRUE(log_.WaitFor(ioc_, "get run id [r-1]"));
  // The first control connection is still up at this point. It has to be closed separately below
  // to start the reconnects.
  listener_->Stop();  // every later dial is refused
  on_sleep_ = [this](std::size_t n) {
    if (n == 8) service_->Close();
  };
  script_->clients[0].Close();

  ASSERT_TRUE(RunUntil(ioc_, [&] { return sleeps_.size() >= 8; }));
  ASSERT_TRUE(WaitResult());
  EXPECT_TRUE(result_->value());
  // The first entry is the wait before the first reconnect, the others follow a failed dial each:
  // the delay doubles to 16 s, and the next step, 32 s, is cut to 20 s.
  EXPECT_EQ(sleeps_, (std::vector<SleepCall>{{1s, 0, 0.5},
                                             {1s, 0.9, 1.1},
                                             {2s, 0.9, 1.1},
                                             {4s, 0.9, 1.1},
                                             {8s, 0.9, 1.1},
                                             {16s, 0.9, 1.1},
                                             {20s, 0.9, 1.1},
                                             {20s, 0.9, 1.1}}));
  // Sleeps return at once here, so an attempt made after Close would add an entry within these 50
  // ms.
  ioc_.restart();
  ioc_.run_for(50ms);
  EXPECT_EQ(sleeps_.size(), 8u);  // closed inside the retry loop: no further attempt
  for (const char* line : {"reconnect to server error: ", ", wait 1s for another retry", ", wait 16s for another retry",
                           ", wait 20s for another retry"}) {
    EXPECT_GE(log_.Find(line), 0) << line;
  }
}

TEST_F(ServiceTest, ResolvesTheServerNameThroughTheConfiguredDnsServer) {
  auto socket = std::make_shared<asio::ip::udp::socket>(
      ioc_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto queries = std::make_shared<int>(0);
  asio::co_spawn(ioc_, serveDns(socket, "tunnel.test", queries), asio::detached);
  script_->answers = {{"0.45.0", "r-dns", 0, ""}};
  Listen(true);
  // The name lies in a domain reserved for tests, so the login can only succeed if the configured
  // server answered for it.
  cfg_.ServerAddr = "tunnel.test";
  cfg_.DNSServer = "127.0.0.1:" + std::to_string(socket->local_endpoint().port());
  Start();
  EXPECT_TRUE(log_.WaitFor(ioc_, "get run id [r-dns]"));
  // Queries of every type are counted, and a resolver may ask for more than the A record, so only
  // a minimum is checked.
  EXPECT_GE(*queries, 1);
  // Makes the pending receive fail, which ends the DNS coroutine.
  socket->close();
}

// A reload that lands after a reconnection copied the proxy set, before it installed the new
// control connection, must reach that new connection.
TEST_F(ServiceTest, AReloadWhileTheNewControlConnectionIsMadeReachesIt) {
  script_->answers = {{"0.45.0", "r-1", 0, ""}, {"0.45.0", "r-2", 0, ""}};
  Listen(true);
  on_new_control_ = [this](std::size_t n) {
    // The first manager belongs to the initial login and the second to the reconnect, so the
    // reload hits the reconnect alone.
    if (n == 2) ASSERT_TRUE(service_->ReloadConf({{"api", nullptr}}, {}));
  };
  Start({{"web", nullptr}});
  ASSERT_TRUE(log_.WaitFor(ioc_, "get run id [r-1]"));
  script_->clients[0].Close();

  ASSERT_TRUE(log_.WaitFor(ioc_, "get run id [r-2]"));
  ASSERT_TRUE(RunUntil(ioc_, [&] { return managers_.Count() == 2; }));
  auto reloaded = managers_.made[1]->Reloaded();
  ASSERT_FALSE(reloaded.empty());
  // The new connection may first be given the older set and then the reloaded one, so only the
  // last entry counts.
  EXPECT_EQ(reloaded.back(), "api");
  // The server hears of the new proxy on the new connection.
  auto announced = test::RunCoroutine(ioc_, [](std::shared_ptr<test::ServerControl> server) -> asio::awaitable<bool> {
    for (;;) {
      // Announcements of web may come first and are skipped. If api never comes, the five-second
      // limit ends the wait.
      auto m = co_await server->RecvKind<msg::NewProxy>();
      if (!m) co_return false;
      if (m->ProxyName == "api") co_return true;
    }
  }(script_->clients[1].control), 5s);
  EXPECT_TRUE(announced);
}

// The tunnel's server opens no streams to the agent; one it opens anyway is reset at once.
TEST_F(ServiceTest, AStreamTheServerOpensIsReset) {
  script_->answers = {{"0.45.0", "r-1", 0, ""}};
  Listen(true);
  Start();
  ASSERT_TRUE(log_.WaitFor(ioc_, "get run id [r-1]"));
  // Plays the server's side: opens a stream and reads from it. The read deadline makes a missing
  // reset show up as a different error and not as a hang.
  auto read = test::RunCoroutine(ioc_, [](std::shared_ptr<mux::Session> server) -> asio::awaitable<Result<std::size_t>> {
    auto stream = co_await server->OpenStream();
    if (!stream) co_return Fail(stream.error());
    (void)(*stream)->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
    std::array<std::byte, 16> buf;
    co_return co_await (*stream)->Read(buf);
  }(script_->clients[0].session));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "connection reset");
}

// Every step of a login has a deadline: a server or proxy that accepts the connection and then
// says nothing fails the attempt in time, whichever handshake it leaves waiting.
TEST_F(ServiceTest, ALoginToAPeerThatStaysSilentFailsInTime) {
  struct Case {
    const char* name;
    // Applies one variant to the config; the second argument is the address of the silent server,
    // for the cases that use it as a proxy.
    std::function<void(config::ClientCommonConf&, const std::string& silent)> set;
  };
  const Case cases[] = {
      {"TLS without multiplexing",
       [](auto& c, const auto&) {
         c.TCPMux = false;
         c.TLSEnable = true;
       }},
      {"TLS with multiplexing",
       [](auto& c, const auto&) {
         c.TCPMux = true;
         c.TLSEnable = true;
       }},
      {"HTTP proxy", [](auto& c, const auto& silent) { c.HTTPProxy = "http://" + silent; }},
      {"SOCKS5 proxy", [](auto& c, const auto& silent) { c.HTTPProxy = "socks5://" + silent; }},
      {"WebSocket", [](auto& c, const auto&) { c.Protocol = "websocket"; }},
  };
  // Reads and drops whatever arrives until the client hangs up. The client's writes get through,
  // so it is the missing reply that stalls each handshake.
  test::TcpTestServer silent(ioc_.get_executor(), [](ConnPtr conn) -> asio::awaitable<void> {
    std::array<std::byte, 4096> buf;
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) co_return;
    }
  });
  login_timeout_ = 200ms;
  for (const auto& c : cases) {
    // Set again in each round, because the config is replaced at the end of the loop.
    cfg_.ServerPort = silent.Port();
    c.set(cfg_, silent.Address());
    *result_ = std::nullopt;
    auto started = std::chrono::steady_clock::now();
    // The result was emptied above, since WaitResult would otherwise return at once with the
    // outcome of the previous case.
    Start();
    ASSERT_TRUE(WaitResult(5s)) << c.name;
    ASSERT_FALSE(result_->value()) << c.name;
    EXPECT_TRUE(IsTimeout(result_->value().error())) << c.name << ": " << result_->value().error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
    // Starts the next case from the defaults, so that TLS, proxy or protocol settings don't carry
    // over into it.
    cfg_ = config::GetDefaultClientConf();
    cfg_.HTTPProxy.clear();
    cfg_.ServerAddr = "127.0.0.1";
  }
  silent.Stop();
}

}  // namespace
}  // namespace kyr::engine::service

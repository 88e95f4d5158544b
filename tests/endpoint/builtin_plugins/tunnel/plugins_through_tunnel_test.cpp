// The built-in plug-ins served end to end: the tunnel service logs in to the development tunnel
// server (run in this process), publishes one "tcp" proxy whose configuration names a plug-in,
// and real clients use the public port: curl for the HTTP-speaking plug-ins, a raw TCP client
// for the Unix socket bridge. Each case ends with the service closed and every descriptor back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <unistd.h>

#include "devserver/tunnel_server.h"
#include "endpoint/builtin_plugins/register_builtin_plugins.h"
#include "engine/config/client_common_conf.h"
#include "engine/config/proxy_conf.h"
#include "engine/log/log_output.h"
#include "engine/service/service.h"
#include "../plugin_fixture.h"
#include "support/in_process_tunnel_server.h"
#include "support/tunnel_service_run.h"
#include "support/program_run.h"

namespace kyr::endpoint::builtin_plugins {
namespace {

using namespace std::chrono_literals;
using local = asio::local::stream_protocol;

using test::InProcessTunnelServer;

// Keeps the service's log lines for the cases that check what it logged.
struct KeepSink final : engine::log::LogSink {
  // The service logs while the test polls Has, so both take the lock.
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  // Searches everything logged so far; lines are never removed, so a match stays found.
  bool Has(std::string_view part) {
    std::lock_guard lock(mu);
    for (const auto& line : lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Echoes every byte back on each connection of the Unix-socket service.
asio::awaitable<void> unixEcho(local::socket socket) {
  // Part of the coroutine frame, so it stays valid while a read or write is suspended.
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) co_return;
    // The whole chunk is written before the next read, so a client that stops reading also stops
    // the echo from taking in more than one buffer.
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), kUseTuple);
    if (wec) co_return;
  }
}

// Holds a share of the acceptor, which keeps it alive while an accept is pending. Closing the
// acceptor makes that accept fail and ends the loop.
asio::awaitable<void> unixAcceptLoop(std::shared_ptr<local::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
    if (ec) co_return;
    // A coroutine per connection, so a slow client does not keep others from being accepted.
    asio::co_spawn(acceptor->get_executor(), unixEcho(std::move(socket)), asio::detached);
  }
}

// Where the local services of a case are, and the proxy's public address.
struct Env {
  std::string pub;    // 127.0.0.1:<remote port>
  std::string http;   // plain HTTP service, answering with a line that describes the request
  std::string https;  // the same over TLS
  // Socket file on which unixAcceptLoop accepts.
  std::string unix_path;
  std::string root;  // holds a.txt ("alpha")
  CertFiles cert;
};

// One curl run: its arguments (after the common ones) and a part its output must contain;
// the output ends with " status=<code>".
struct Curl {
  std::vector<std::string> args;
  // Matched as a substring, so " status=407" alone accepts any body.
  std::string want;
};

// Selects the branch of the test body: curl runs, a raw echo over TCP, or waiting for the log line
// about an unknown plug-in.
enum class Client { kCurl, kUnixEcho, kNotRegistered };

struct Case {
  const char* name;
  const char* plugin;
  // A function, because the table is built before the test runs and the ports and paths are known
  // only then.
  std::function<Params(const Env&)> params;
  Client client = Client::kCurl;
  // Must be set for kCurl, which calls it; the other kinds leave it empty.
  std::function<std::vector<Curl>(const Env&)> curls = {};
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The curl on PATH; RunProgram takes a path.
std::string curlPath() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin";
  // For "/a:/b" the rounds take "/a" (0 to 2) and "/b" (3 to 5), then start is 6, past the size of
  // 5. Without another colon, find gives npos and min cuts it to the end of the string.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = std::min(path.find(':', start), path.size());
    auto candidate = std::filesystem::path(path.substr(start, end - start)) / "curl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  // Reached if no entry of PATH has an executable curl.
  return "curl";
}

std::string localPort(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// Each name also becomes the proxy name and the test name, so it must be unique and consist of
// letters, digits and underscores.
const Case kCases[] = {
    {"HttpProxyForwardsAndTunnels", "http_proxy",
     [](const Env&) { return Params{{"plugin_http_user", "u"}, {"plugin_http_passwd", "p"}}; }, Client::kCurl,
     [](const Env& e) {
       // The first run sends the proxy an ordinary request; -p in the second makes curl open a
       // CONNECT tunnel even for plain HTTP. In both, proxy-auth=- shows that the proxy
       // credentials do not reach the service.
       return std::vector<Curl>{
           {{"-x", "http://" + e.pub, "--proxy-user", "u:p", "http://" + e.http + "/plain?q=1"},
            "GET /plain?q=1 host=" + e.http + " x-from=- proxy-auth=- tls=0 status=200"},
           {{"-p", "-x", "http://" + e.pub, "--proxy-user", "u:p", "http://" + e.http + "/tunnelled"},
            "GET /tunnelled host=" + e.http + " x-from=- proxy-auth=- tls=0 status=200"},
           {{"-x", "http://" + e.pub, "--proxy-user", "u:wrong", "http://" + e.http + "/"}, " status=407"},
       };
     }},
    {"Socks5ResolvesNamesAndChecksCredentials", "socks5",
     [](const Env&) { return Params{{"plugin_user", "bob"}, {"plugin_passwd", "pw"}}; }, Client::kCurl,
     [](const Env& e) {
       // With socks5h curl passes the name on, so the plug-in has to resolve "localhost".
       std::string target = "http://localhost:" + localPort(e.http);
       // A refused login ends before any HTTP answer, for which curl reports status 000.
       return std::vector<Curl>{
           {{"-x", "socks5h://bob:pw@" + e.pub, target + "/s"},
            "GET /s host=localhost:" + localPort(e.http) + " x-from=- proxy-auth=- tls=0 status=200"},
           {{"-x", "socks5h://bob:nope@" + e.pub, target + "/s"}, " status=000"},
       };
     }},
    {"StaticFileUnderPrefixWithBasicAuth", "static_file",
     [](const Env& e) {
       return Params{{"plugin_local_path", e.root},
                     {"plugin_strip_prefix", "static"},
                     {"plugin_http_user", "u"},
                     {"plugin_http_passwd", "p"}};
     },
     Client::kCurl,
     [](const Env& e) {
       // The same file without credentials gives 401, and with credentials but outside the prefix
       // 404.
       return std::vector<Curl>{
           {{"-u", "u:p", "http://" + e.pub + "/static/a.txt"}, "alpha status=200"},
           {{"http://" + e.pub + "/static/a.txt"}, " status=401"},
           {{"-u", "u:p", "http://" + e.pub + "/a.txt"}, " status=404"},
       };
     }},
    {"Https2HttpTerminatesTls", "https2http",
     [](const Env& e) {
       return Params{{"plugin_local_addr", e.http},
                     {"plugin_crt_path", e.cert.crt},
                     {"plugin_key_path", e.cert.key},
                     {"plugin_host_header_rewrite", "lan.example"},
                     {"plugin_header_X-From", "tunnel"}};
     },
     Client::kCurl,
     [](const Env& e) {
       // -k accepts the self-signed certificate. tls=0 shows that the request left the plug-in as
       // plain HTTP, with the host rewritten and the header added.
       return std::vector<Curl>{{{"-k", "https://" + e.pub + "/secure?a=b"},
                                 "GET /secure?a=b host=lan.example x-from=tunnel proxy-auth=- tls=0 status=200"}};
     }},
    {"Http2HttpsOriginatesTls", "http2https",
     [](const Env& e) {
       // No certificate paths here, since the public side speaks plain HTTP.
       return Params{{"plugin_local_addr", e.https}, {"plugin_host_header_rewrite", "lan.example"}};
     },
     Client::kCurl,
     [](const Env& e) {
       return std::vector<Curl>{
           {{"http://" + e.pub + "/plain"}, "GET /plain host=lan.example x-from=- proxy-auth=- tls=1 status=200"}};
     }},
    {"Https2HttpsBothSides", "https2https",
     [](const Env& e) {
       return Params{{"plugin_local_addr", e.https},
                     {"plugin_crt_path", e.cert.crt},
                     {"plugin_key_path", e.cert.key},
                     {"plugin_host_header_rewrite", "lan.example"}};
     },
     Client::kCurl,
     [](const Env& e) {
       // tls=1 describes the connection to the local service, so TLS is ended on the public side
       // and begun anew on the local one.
       return std::vector<Curl>{
           {{"-k", "https://" + e.pub + "/both"}, "GET /both host=lan.example x-from=- proxy-auth=- tls=1 status=200"}};
     }},
    {"UnixDomainSocketCarriesBytes", "unix_domain_socket",
     [](const Env& e) { return Params{{"plugin_unix_path", e.unix_path}}; }, Client::kUnixEcho},
    {"UnregisteredPluginFailsTheProxyStart", "no_such_plugin", [](const Env&) { return Params{}; },
     Client::kNotRegistered},
};

// Sends `payload` through the public port while reading the echo; gives what came back.
std::string echoThrough(unsigned short port, const std::string& payload) {
  // Never run: the socket is used only with blocking calls.
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // Writing and reading must overlap. The echo stops reading once its replies are not taken, so
  // writing a large payload first could fill the buffers on the way and block for good.
  std::jthread writer([&] {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(payload), ec);
  });
  std::string got(payload.size(), '\0');
  boost::system::error_code ec;
  // Waits for as many bytes as were sent. If the connection ends early, n is smaller and the
  // caller sees a short result instead of an exception.
  std::size_t n = asio::read(socket, asio::buffer(got), ec);
  got.resize(n);
  writer.join();
  return got;
}

// Each case gets its own tunnel server, log sink and local services, so neither ports nor log
// lines carry over to the next.
class PluginsThroughTunnel : public PluginTest, public ::testing::WithParamInterface<Case> {
 protected:
  // Once for the suite is enough, but it must precede the first service, which looks plug-ins up
  // by name.
  static void SetUpTestSuite() { RegisterBuiltinPlugins(); }

  // Publishes `pxy` through a service of its own, runs `client` while it is served, and closes
  // the service again, waiting until all of its tasks ended.
  void WithService(std::shared_ptr<engine::config::TCPProxyConf> pxy, const std::function<void()>& client) {
    WithTunnelService(tunnel_, {{pxy->ProxyName, pxy}}, sink_, client);
  }

  InProcessTunnelServer tunnel_;
  std::shared_ptr<KeepSink> sink_ = std::make_shared<KeepSink>();
};

TEST_P(PluginsThroughTunnel, ServesThePublicPort) {
  const Case& c = GetParam();
  // The Unix socket and unknown plug-in cases do not need curl and still run without it.
  if (c.client == Client::kCurl && !HaveCurl()) GTEST_SKIP() << "curl is not installed";
  std::filesystem::create_directories(dir_.Path() / "root");
  std::ofstream(dir_.Path() / "root" / "a.txt") << "alpha";
  // Chosen up front, because both the clients' address in env and the proxy's RemotePort need it.
  const unsigned short public_port = test::FreeLoopbackPort();
  // Has to be filled completely before c.params and c.curls read it.
  Env env;
  env.pub = "127.0.0.1:" + std::to_string(public_port);
  env.root = (dir_.Path() / "root").string();
  env.cert = WriteCertFiles(dir_.Path());
  env.http = EchoService();
  env.https = EchoService(TLSConfig(env.cert));
  env.unix_path = (dir_.Path() / "echo.sock").string();
  // Constructing it binds the path and starts listening, so connections can queue before the
  // accept loop runs. It is shared with that loop because the test closes it at the end.
  auto unix_acceptor = std::make_shared<local::acceptor>(ioc_, local::endpoint(env.unix_path));
  asio::co_spawn(ioc_, unixAcceptLoop(unix_acceptor), asio::detached);
  StartIo();

  auto pxy = std::make_shared<engine::config::TCPProxyConf>();
  pxy->ProxyName = c.name;
  pxy->ProxyType = "tcp";
  pxy->Plugin = c.plugin;
  pxy->PluginParams = c.params(env);
  pxy->RemotePort = public_port;

  WithService(pxy, [&] {
    if (c.client == Client::kNotRegistered) {
      // Here "plugin [no_such_plugin] is not registered". Logging happens while the service runs,
      // so the line is polled for up to 10 seconds.
      const std::string line = std::string("plugin [") + c.plugin + "] is not registered";
      auto limit = std::chrono::steady_clock::now() + 10s;
      while (!sink_->Has(line) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(sink_->Has(line)) << line;
      // Leaves before the wait for the public port, which this case does not expect to open.
      return;
    }
    // Leaves only this lambda on failure, so the service is still closed and the cleanup below
    // still runs.
    ASSERT_TRUE(test::ServedWithin(public_port, 20s)) << "the proxy was never registered";
    if (c.client == Client::kUnixEcho) {
      // 1 MiB, 64 times the echo's buffer of 16384 bytes, so it crosses the tunnel in many pieces.
      // The fixed seed gives the same bytes on each run.
      std::string payload(1 << 20, '\0');
      std::mt19937 random(7);
      for (auto& ch : payload) ch = static_cast<char>(random());
      // The second round opens a new connection and shows that the proxy still serves after the
      // first one ended.
      for (int round = 0; round < 2; ++round) {
        std::string got = echoThrough(public_port, payload);
        EXPECT_EQ(got.size(), payload.size()) << "round " << round;
        // Comparing hashes keeps a mismatch from printing a megabyte of binary data.
        EXPECT_EQ(std::hash<std::string>{}(got), std::hash<std::string>{}(payload)) << "round " << round;
      }
      return;
    }
    // Blanks proxy settings inherited from the environment, so that a proxy is used only where a
    // case passes -x.
    const std::vector<std::pair<std::string, std::string>> no_proxy_env{
        {"http_proxy", ""}, {"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", ""}, {"ALL_PROXY", ""}};
    for (const auto& curl : c.curls(env)) {
      // The -w text follows the body directly, which is why expected strings can end in "
      // status=200". -sS hides the progress meter but keeps error messages for the failure text.
      std::vector<std::string> argv{curlPath(), "-sS", "--max-time", "20", "-w", " status=%{http_code}"};
      argv.insert(argv.end(), curl.args.begin(), curl.args.end());
      auto run = test::RunProgram(argv, no_proxy_env);
      EXPECT_THAT(run.out, ::testing::HasSubstr(curl.want)) << testing::PrintToString(curl.args) << "\n" << run.err;
    }
  });

  boost::system::error_code ec;
  // Ends unixAcceptLoop, which would otherwise keep waiting for a connection when Finish winds
  // things up. With the error code argument, a failed close does not throw.
  unix_acceptor->close(ec);
  Finish();
}

INSTANTIATE_TEST_SUITE_P(BuiltinPlugins, PluginsThroughTunnel, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kyr::endpoint::builtin_plugins

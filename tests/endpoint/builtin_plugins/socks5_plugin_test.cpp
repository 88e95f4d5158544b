// "socks5" with curl as the SOCKS client, and raw handshakes for every way a client can get
// it wrong.
#include "endpoint/builtin_plugins/socks5_plugin.h"

#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"

namespace kyr::endpoint::builtin_plugins {
namespace {

using namespace std::string_literals;

// Drives the SOCKS plug-in in two ways. Here curl fetches from a local echo service through an
// open and a password-protected instance, by name and by address. The handshake tests below write
// raw bytes into one end of a stream pair while Handle serves the other, then compare the reply
// bytes and check that Handle ends. The last one closes the plug-in while a tunnel is open.
TEST_F(PluginTest, Socks5ConnectsCurlByNameAndByAddress) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  std::string target = EchoService();
  std::string port = target.substr(target.find(':') + 1);
  auto open = NewSocks5Plugin({});
  auto guarded = NewSocks5Plugin({{"plugin_user", "bob"}, {"plugin_passwd", "pw"}});
  ASSERT_TRUE(open && guarded);
  std::string open_proxy = Relay(*open);
  std::string guarded_proxy = Relay(*guarded);
  StartIo();
  // The proxy resolves the name.
  EXPECT_EQ(test::ShellOutput("curl -s --socks5-hostname " + open_proxy + " http://localhost:" + port + "/n"),
            "GET /n host=localhost:" + port + " x-from=- proxy-auth=- tls=0");
  EXPECT_EQ(test::ShellOutput("curl -s -x socks5://" + open_proxy + " http://" + target + "/a"),
            "GET /a host=" + target + " x-from=- proxy-auth=- tls=0");
  EXPECT_EQ(test::ShellOutput("curl -s -x socks5h://bob:pw@" + guarded_proxy + " http://localhost:" + port + "/u"),
            "GET /u host=localhost:" + port + " x-from=- proxy-auth=- tls=0");
  EXPECT_EQ(test::ShellOutput("curl -s -o /dev/null -w '%{http_code}' -x socks5h://bob:nope@" + guarded_proxy + " http://" + target + "/"),
            "000");
  Finish();
}

// Works without curl: the test plays the client itself, so it can send malformed and truncated
// requests.
class Socks5HandshakeTest : public PluginTest {
 protected:
  // Sends `request` and gives what the plug-in answers until it closes the connection. With
  // `cut_short`, the client stops after `answer_size` bytes instead and hangs up (the
  // plug-in is still waiting for the rest of the request). Either way Handle must end.
  std::string Exchange(const PluginPtr& plugin, const std::string& request, bool cut_short, std::size_t answer_size) {
    auto [client, served] = test::MakeStreamPair(ioc_.get_executor());
    bool handled = false;
    // Started before the client writes, so both coroutines take turns on the same io_context. The
    // completion handler sets the flag on an exception as well as on a normal end.
    asio::co_spawn(ioc_, plugin->Handle(served, served, {}), [&](std::exception_ptr) { handled = true; });
    // The lambda object holds the captures and lives until the end of this statement, which covers
    // the whole run of the coroutine.
    auto answer = test::RunCoroutine(ioc_, [&, client = client]() -> asio::awaitable<std::string> {
      (void)co_await client->Write(std::as_bytes(std::span(request)));
      std::string out;
      char buf[256];
      // With cut_short and an expected answer of 0 bytes, nothing is read and the client hangs up
      // right after writing.
      while (!cut_short || out.size() < answer_size) {
        auto n = co_await client->Read(std::as_writable_bytes(std::span(buf)));
        if (!n) break;
        out.append(buf, *n);
      }
      (void)client->Close();
      co_return out;
    }());
    // Each post goes to the back of the queue, which lets Handle make progress between two looks
    // at the flag.
    test::RunCoroutine(ioc_, [&]() -> asio::awaitable<void> {
      while (!handled) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }(), std::chrono::seconds(15));
    return answer;
  }
};

// Binding to port 0 picks a free port, and the acceptor closes on return, so a connection there is
// refused. The port comes in network byte order: 8080 is 0x1f90 and gives the bytes 1f 90.
std::string closedPortBytes(asio::io_context& ioc) {
  asio::ip::tcp::acceptor probe(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = probe.local_endpoint().port();
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

TEST_F(Socks5HandshakeTest, RefusalsGetTheirReplyCodeAndAClose) {
  auto open = Keep(*NewSocks5Plugin({}));
  auto guarded = Keep(*NewSocks5Plugin({{"plugin_passwd", "pw"}}));
  // The s suffix matters: these strings contain zero bytes, which would end a plain C string.
  const std::string no_auth = "\x05\x01\x00"s;
  const std::string chose_none = "\x05\x00"s;
  // The end of each failure reply: address type 1 (IPv4), four address bytes and two port bytes,
  // all zero.
  const std::string zero_addr = "\x01\x00\x00\x00\x00\x00\x00"s;
  struct Case {
    const char* what;
    PluginPtr plugin;
    std::string request;
    std::string reply;
    bool cut_short = false;
  };
  // In "wrong password", 05 01 02 offers only method 2, then 01 00 02 "no" logs in with an empty
  // user name and a two-byte password. The reply 05 02 accepts the method and 01 01 refuses the
  // login.
  const Case cases[] = {
      {"SOCKS version 4", open, "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s, ""},
      {"greeting cut short", open, "\x05\x02\x00"s, "", true},
      {"no methods offered", open, "\x05\x00"s, "\x05\xff"s},
      {"password required but not offered", guarded, no_auth, "\x05\xff"s},
      {"wrong password", guarded, "\x05\x01\x02\x01\x00\x02no"s, "\x05\x02\x01\x01"s},
      {"wrong sub-negotiation version", guarded, "\x05\x01\x02\x05\x00\x02pw"s, "\x05\x02\x01\x01"s},
      {"BIND", open, no_auth + "\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, chose_none + "\x05\x07\x00"s + zero_addr},
      {"UDP ASSOCIATE", open, no_auth + "\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50"s, chose_none + "\x05\x07\x00"s + zero_addr},
      {"unknown address type", open, no_auth + "\x05\x01\x00\x05\x7f\x00\x00\x01\x00\x50"s, chose_none + "\x05\x08\x00"s + zero_addr},
      {"empty host name", open, no_auth + "\x05\x01\x00\x03\x00\x00\x50"s, chose_none + "\x05\x04\x00"s + zero_addr},
      {"request cut short", open, no_auth + "\x05\x01\x00\x01\x7f\x00"s, chose_none, true},
      {"connection refused", open, no_auth + "\x05\x01\x00\x01\x7f\x00\x00\x01"s + closedPortBytes(ioc_),
       chose_none + "\x05\x05\x00"s + zero_addr},
      {"unresolvable name", open, no_auth + "\x05\x01\x00\x03\x0cname.invalid\x00\x50"s, chose_none + "\x05\x04\x00"s + zero_addr},
  };
  // The length of the expected reply tells a cut-short client when to hang up.
  for (const auto& c : cases) EXPECT_EQ(Exchange(c.plugin, c.request, c.cut_short, c.reply.size()), c.reply) << c.what;
  Finish();
}

TEST_F(Socks5HandshakeTest, CloseEndsTunnels) {
  std::string target = EchoService();
  auto port = static_cast<unsigned short>(std::stoi(target.substr(target.find(':') + 1)));
  auto plugin = Keep(*NewSocks5Plugin({}));
  auto [client, served] = test::MakeStreamPair(ioc_.get_executor());
  // Greeting and CONNECT request go out in one write, so the plug-in must not lose bytes that
  // arrive behind the greeting.
  std::string request = "\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01"s + static_cast<char>(port >> 8) +
                        static_cast<char>(port & 0xff);
  bool handled = false;
  asio::co_spawn(ioc_, plugin->Handle(served, served, {}), [&](std::exception_ptr) { handled = true; });
  auto reply = test::RunCoroutine(ioc_, [&, client = client]() -> asio::awaitable<std::string> {
    (void)co_await client->Write(std::as_bytes(std::span(request)));
    // Two bytes answer the greeting and ten the request: four of header, four of IPv4 address and
    // two of port. Reading on would block, because the tunnel stays open.
    std::string got(12, '\0');
    std::size_t have = 0;
    while (have < got.size()) {
      auto n = co_await client->Read(std::as_writable_bytes(std::span(got).subspan(have)));
      if (!n) break;
      have += *n;
    }
    co_return got.substr(0, have);
  }());
  // Covers the chosen method, then version, success code and reserved byte. The bound address and
  // port behind them are not compared.
  ASSERT_EQ(reply.substr(0, 5), "\x05\x00\x05\x00\x00"s);
  EXPECT_FALSE(handled);
  EXPECT_TRUE(plugin->Close());
  // The flag is read only after this, since Handle needs the io_context to run before it can end.
  Finish();
  EXPECT_TRUE(handled);
}

}  // namespace
}  // namespace kyr::endpoint::builtin_plugins

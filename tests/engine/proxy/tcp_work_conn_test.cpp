/*
 * Drives HandleTCPWorkConnection with the test on both sides of it: one end of a stream pair plays
 * the tunnel server, and a test server or a plug-in plays the local service. Handler and peers
 * share the fixture's io_context, so a test first starts the handler in the background, then runs
 * the server's side to its end, and only then waits for the handler. What reached the local side
 * is kept in shared records, which are compared together with the log text once the handler is
 * done.
 */
#include "engine/proxy/tcp_work_conn.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/crypto/encryption.h"
#include "engine/io/compression.h"
#include "engine/io/reader_writer.h"
#include "engine/plugin/registry.h"
#include "proxy_test_fixture.h"
#include "support/conn_echo.h"
#include "support/stream_pair.h"
#include "support/tcp_test_server.h"

namespace kyr::engine::proxy::testing {
namespace {

std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

// The tunnel server's end of a work connection: layers encryption and compression the way
// the server does, sends `payload` and reads back as many bytes.
asio::awaitable<std::string> Exchange(StreamPtr server_end, bool encrypted, bool compressed, std::string key,
                                      std::string payload) {
  StreamPtr s = server_end;
  // Encryption goes on first and compression wraps it, so a write is compressed and then
  // encrypted. The peer has to undo the layers in the reverse order, which is why these two lines
  // cannot trade places.
  if (encrypted) s = *crypto::WithEncryption(s, key);
  if (compressed) s = WithCompression(s);
  // Nothing here reads until the whole write has completed, so any echo that returns earlier has
  // to wait along the path.
  auto written = co_await s->Write(Bytes(payload));
  // The checks in this coroutine are EXPECT and not ASSERT, because ASSERT expands to a plain
  // return, which a coroutine may not contain.
  EXPECT_TRUE(written.has_value());
  // The string gets its full size first, since ReadFull takes the number of bytes to wait for from
  // the span. After a short read the missing tail stays zero and the caller's comparison fails
  // too.
  std::string got(payload.size(), '\0');
  auto read = co_await ReadFull(*s, std::as_writable_bytes(std::span(got)));
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().Text());
  // The callers wait for the handler right after this returns, so the server end has to be closed
  // by now for the handler to see its stream end.
  s->Close();
  co_return got;
}

// Everything the local service receives until the peer closes.
struct Received {
  std::string bytes;
};

asio::awaitable<void> RecordConn(std::shared_ptr<Received> into, ConnPtr conn) {
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    // The bytes are gathered before the check below, so a payload split over two reads, such as
    // "pi" and then "ng", is still recognised.
    into->bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
    // The payload ends the exchange, so the test does not hang on a header-only read.
    if (into->bytes.ends_with("ping")) break;
  }
  // This close begins the wind-down of the header tests: SendPingUntilClosed does not close first,
  // it reads until its own end fails.
  conn->Close();
}

asio::awaitable<void> SendPingUntilClosed(StreamPtr server_end) {
  co_await server_end->Write(Bytes("ping"));
  std::array<std::byte, 64> buf;
  // The condition tests whether the read succeeded, not how much it gave, so data is dropped and
  // the first error or end of stream leaves the loop.
  while (co_await server_end->Read(buf)) {
  }
  server_end->Close();
}

config::BaseProxyConf LocalConf(unsigned short port) { return LocalServiceConf("tcp", port); }

class TcpWorkConnTest : public ProxyTest {};

TEST_F(TcpWorkConnTest, EchoesThroughEveryLayerCombination) {
  kyr::test::TcpTestServer echo(ioc_.get_executor(), kyr::test::EchoUntilEnd);
  std::string payload(200 * 1024, '\0');
  // The term i * 7 alone repeats every 256 bytes; i / 1000 shifts the pattern by one after each
  // thousand. Byte 1000 is 7001 mod 256 = 89 instead of 88, so a lost or swapped block is more
  // likely to show in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 1000);
  for (bool encrypted : {false, true}) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "encryption " << encrypted << ", compression " << compressed);
      auto conf = LocalConf(echo.Port());
      conf.UseEncryption = encrypted;
      conf.UseCompression = compressed;
      auto [server_end, agent_end] = kyr::test::MakeStreamPair(ioc_.get_executor());
      auto done = Start(HandleTCPWorkConnection(Context(), conf, nullptr, conf, nullptr, agent_end, "secret-token",
                                                msg::StartWorkConn{}));
      // The key must equal the one given to the handler above; it plays no part in the rounds
      // without encryption.
      EXPECT_EQ(Run(Exchange(server_end, encrypted, compressed, "secret-token", payload)), payload);
      // Waiting inside the loop lets the handler finish before this round's conf goes out of scope
      // and the next round begins.
      WaitFor(done);
    }
  }
  auto log = LogText();
  EXPECT_NE(log.find("[T] [tcp_work_conn.cpp:"), std::string::npos) << log;
  // The log gathers the lines of all four rounds and the search accepts a match from any of them;
  // this line belongs to the third round.
  EXPECT_NE(log.find("[web] handle tcp work connection, use_encryption: true, use_compression: false\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[web] join connections, localConn(l[127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("[web] join connections closed\n"), std::string::npos) << log;
}

struct HeaderCase {
  // Becomes the test's name suffix, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  std::string version;
  msg::StartWorkConn start;
  std::string header;  // what the local service sees before the payload
};

class ProxyHeaderAtLocalService : public TcpWorkConnTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(ProxyHeaderAtLocalService, ArrivesBeforeThePayload) {
  auto received = std::make_shared<Received>();
  // The lambda is not itself a coroutine: it passes the record on by value, so RecordConn's frame
  // holds its own share for as long as it runs.
  kyr::test::TcpTestServer local(ioc_.get_executor(), [received](ConnPtr c) { return RecordConn(received, c); });
  auto conf = LocalConf(local.Port());
  conf.ProxyProtocolVersion = GetParam().version;
  auto [server_end, agent_end] = kyr::test::MakeStreamPair(ioc_.get_executor());
  auto done = Start(HandleTCPWorkConnection(Context(), conf, nullptr, conf, nullptr, agent_end, "", GetParam().start));
  Run(SendPingUntilClosed(server_end));
  WaitFor(done);
  // Comparing the whole text checks the order as well, and with an empty header it proves that
  // nothing was put before the payload.
  EXPECT_EQ(received->bytes, GetParam().header + "ping");
}

msg::StartWorkConn From(std::string src, std::uint16_t src_port, std::string dst, std::uint16_t dst_port) {
  msg::StartWorkConn m;
  m.ProxyName = "web";
  m.SrcAddr = std::move(src);
  m.SrcPort = src_port;
  m.DstAddr = std::move(dst);
  m.DstPort = dst_port;
  return m;
}

std::string V2(std::initializer_list<int> bytes) {
  // The length is given because the literal holds a zero byte at index 4; built from the bare
  // pointer, the string would stop after four bytes.
  std::string out("\r\n\r\n\0\r\nQUIT\n", 12);
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// An empty destination address is expected to come out as 127.0.0.1. In the v2 cases ports are
// written high byte first: 40000 is 0x9c 0x40, as 156 * 256 + 64. NoSourcePort asks for v2 on
// purpose, so that only the zero port can be the reason for the absent header.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyHeaderAtLocalService,
    ::testing::Values(
        HeaderCase{"V1IPv4DefaultDestination", "v1", From("203.0.113.7", 40000, "", 6000),
                   "PROXY TCP4 203.0.113.7 127.0.0.1 40000 6000\r\n"},
        HeaderCase{"V1IPv6", "v1", From("2001:db8::7", 40000, "2001:db8::1", 443),
                   "PROXY TCP6 2001:db8::7 2001:db8::1 40000 443\r\n"},
        // An IPv4 destination under an IPv6 source is written in its mapped form.
        HeaderCase{"V1IPv6DefaultDestination", "v1", From("2001:db8::7", 40000, "", 6000),
                   "PROXY TCP6 2001:db8::7 ::ffff:127.0.0.1 40000 6000\r\n"},
        HeaderCase{"V2IPv4", "v2", From("203.0.113.7", 40000, "198.51.100.2", 6000),
                   V2({0x21, 0x11, 0x00, 0x0c, 203, 0, 113, 7, 198, 51, 100, 2, 0x9c, 0x40, 0x17, 0x70})},
        HeaderCase{"V2IPv6", "v2", From("2001:db8::7", 40000, "::1", 443),
                   V2({0x21, 0x21, 0x00, 0x24, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07,
                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x9c, 0x40, 0x01, 0xbb})},
        HeaderCase{"NoSourcePort", "v2", From("203.0.113.7", 0, "", 6000), ""},
        HeaderCase{"NoVersion", "", From("203.0.113.7", 40000, "", 6000), ""}),
    [](const auto& info) { return info.param.name; });

// A plug-in that keeps what it was handed and echoes one message back through the stream.
struct CapturedHandoff {
  std::vector<std::byte> extra;
  std::string first_read;
  bool real_conn_given = false;
};

class CapturePlugin final : public plugin::Plugin {
 public:
  explicit CapturePlugin(std::shared_ptr<CapturedHandoff> into) : into_(std::move(into)) {}
  Result<void> Close() override { return {}; }
  std::string Name() const override { return "capture_kyr"; }
  asio::awaitable<void> Handle(StreamPtr conn, ConnPtr real_conn, std::vector<std::byte> extra) override {
    // Stored before the read, so the header bytes are kept even when the stream then fails.
    into_->extra = std::move(extra);
    into_->real_conn_given = real_conn != nullptr;
    std::array<std::byte, 64> buf;
    // Reads just once, so the test's message has to fit into 64 bytes and arrive in one piece for
    // first_read to match.
    auto n = co_await conn->Read(buf);
    if (n) {
      into_->first_read.assign(reinterpret_cast<const char*>(buf.data()), *n);
      co_await conn->Write(std::span(buf.data(), *n));
    }
    conn->Close();
  }

 private:
  std::shared_ptr<CapturedHandoff> into_;
};

TEST_F(TcpWorkConnTest, PluginGetsTheDecryptedStreamAndTheHeaderBytes) {
  auto captured = std::make_shared<CapturedHandoff>();
  // No server is started, as the plug-in answers in place of the local service; the port is only a
  // filler.
  auto conf = LocalConf(1);
  conf.UseEncryption = true;
  conf.ProxyProtocolVersion = "v1";
  auto [server_end, agent_end] = kyr::test::MakeStreamPair(ioc_.get_executor());
  auto done = Start(HandleTCPWorkConnection(Context(), conf, std::make_shared<CapturePlugin>(captured), conf, nullptr,
                                            agent_end, "k", From("192.0.2.1", 5555, "192.0.2.2", 80)));
  EXPECT_EQ(Run(Exchange(server_end, true, false, "k", "hello")), "hello");
  WaitFor(done);
  std::string header = "PROXY TCP4 192.0.2.1 192.0.2.2 5555 80\r\n";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(captured->extra.data()), captured->extra.size()), header);
  // Exactly "hello" shows two things: the plug-in reads decrypted bytes, and the header came only
  // through the extra argument, not in the stream as well.
  EXPECT_EQ(captured->first_read, "hello");
  EXPECT_TRUE(captured->real_conn_given);
  auto log = LogText();
  EXPECT_NE(log.find("[D] [tcp_work_conn.cpp:"), std::string::npos);
  EXPECT_NE(log.find("[web] handle by plugin: capture_kyr\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[web] handle by plugin finished\n"), std::string::npos) << log;
}

unsigned short ClosedPort(asio::io_context& ioc) {
  // Port 0 lets the system choose a free port. The acceptor closes when the function returns, so
  // the number it gives back has no listener of this test behind it.
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST_F(TcpWorkConnTest, LocalServiceDownClosesTheWorkConnectionAndLogs) {
  auto port = ClosedPort(ioc_);
  auto conf = LocalConf(port);
  auto [server_end, agent_end] = kyr::test::MakeStreamPair(ioc_.get_executor());
  auto done = Start(HandleTCPWorkConnection(Context(), conf, nullptr, conf, nullptr, agent_end, "", {}));
  WaitFor(done);
  std::array<std::byte, 8> buf;
  // The handler has already ended, so this read reports how it left the connection: end of stream
  // means it was closed, with no bytes sent before.
  auto read = Run(server_end->Read(buf));
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(IsEndOfStream(read.error()));
  auto log = LogText();
  auto expected = "[web] connect to local service [127.0.0.1:" + std::to_string(port) + "] error: ";
  auto at = log.find(expected);
  ASSERT_NE(at, std::string::npos) << log;
  // The level tag stands before the message, so the search goes back to the start of the line;
  // without an earlier line break the text begins at 0.
  auto line_start = log.rfind('\n', at);
  auto line = log.substr(line_start == std::string::npos ? 0 : line_start + 1);
  EXPECT_NE(line.find(" [E] [tcp_work_conn.cpp:"), std::string::npos) << line;
  EXPECT_NE(line.find("refused"), std::string::npos) << line;
}

}  // namespace
}  // namespace kyr::engine::proxy::testing

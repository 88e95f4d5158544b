// The agent's WebSocket-to-TCP bridge, driven by gorilla/websocket clients and raw HTTP.
#include "bridge/tcp2ws.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "bridge/bridge_fixture.h"
#include "bridge/capture_stream.h"
#include "engine/io/tcp_conn.h"
#include "engine/net/conn_util.h"
#include "support/child_process.h"
#include "support/output_process.h"
#include "support/process_resources.h"
#include "support/program_run.h"

namespace kyr::bridge::tcp2ws {
namespace {

using asio::ip::tcp;

// A blocking client socket for hand-made requests and frames.
class RawClient {
 public:
  explicit RawClient(const std::string& address) : socket_(ioc_) {
    auto colon = address.rfind(':');
    socket_.connect(tcp::endpoint(asio::ip::make_address(address.substr(0, colon)),
                                  static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))));
  }
  void Send(std::string_view data) { asio::write(socket_, asio::buffer(data)); }
  // Everything up to the end of an HTTP head.
  std::string ReadHead() {
    std::string head;
    boost::system::error_code ec;
    // An early close is not an error here: whatever had arrived is returned and the caller's
    // comparison fails on it. Bytes received beyond the blank line are returned as well.
    asio::read_until(socket_, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    return head;
  }
  // Everything until the server closes.
  std::string ReadToEnd() {
    std::string data;
    boost::system::error_code ec;
    // Reading to the end always finishes with an error such as end of file; without `ec` it would
    // throw.
    asio::read(socket_, asio::dynamic_buffer(data), ec);
    return data;
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
};

// The Upgrade case expects the Sec-WebSocket-Accept value computed from this key, so the two must
// change together. Version and Origin are left out because the cases vary them.
constexpr std::string_view kUpgrade =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

class Tcp2WsTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, and the derived fixtures inherit it, so
    // the tests that use only raw sockets are skipped too.
    if (std::string_view(KYR_WS_PEER).empty()) GTEST_SKIP() << "no Go toolchain for the reference peer";
  }

  // Replaces the `out` and `log` of the given options with the captured streams; other settings,
  // such as `exit` and the frame limit, pass through.
  std::shared_ptr<Bridge> start(std::string address, Options options = {}, bool exit_on_error = false) {
    options.out = &out_;
    options.log = &log_;
    auto bridge = Start(io_.Executor(), std::move(address), exit_on_error, std::move(options));
    EXPECT_TRUE(bridge) << bridge.error().Text();
    return bridge ? *bridge : nullptr;
  }

  static std::string url(const std::shared_ptr<Bridge>& bridge, std::string_view path = "/ws") {
    return "ws://" + bridge->Address() + std::string(path);
  }

  // The Go client's report, one fact per line.
  static std::string client(std::vector<std::string> args) {
    args.insert(args.begin(), KYR_WS_PEER);
    auto run = test::RunProgram(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  // The streams come before `io_` so that they outlive it: its destructor joins the threads on
  // which bridges write to them. `echo_` comes after because it needs the executor.
  test::CaptureStream out_;
  test::CaptureStream log_;
  test::IoThreads io_;
  test::TcpTestServer echo_{io_.Executor(), test::EchoHandler()};
};

struct HandshakeCase {
  const char* name;
  std::string request;
  std::string status_line;
  std::string also;  // more text the answer must hold
};

class Tcp2WsHandshakeTest : public Tcp2WsTest, public testing::WithParamInterface<HandshakeCase> {};

TEST_P(Tcp2WsHandshakeTest, AnswersAsTheProtocolSays) {
  auto bridge = start(echo_.Address());
  RawClient raw(bridge->Address());
  raw.Send(GetParam().request);
  // A refused request ends with the server closing, so the whole answer can be read. After a 101
  // the connection stays open, and reading to the end would block.
  std::string answer = GetParam().status_line.starts_with("HTTP/1.1 101") ? raw.ReadHead() : raw.ReadToEnd();
  EXPECT_TRUE(answer.starts_with(GetParam().status_line + "\r\n")) << answer;
  EXPECT_NE(answer.find(GetParam().also), std::string::npos) << answer;
}

// The cases also fix the order of the checks. OtherPath and Post carry no Sec-WebSocket-Version
// and still expect 404 and 405, and PlainGet expects 400, so path, method and upgrade headers are
// judged before a version can lead to 426.
INSTANTIATE_TEST_SUITE_P(
    Requests, Tcp2WsHandshakeTest,
    testing::Values(
        HandshakeCase{"OtherPath", "GET /other HTTP/1.1\r\nHost: x\r\n" + std::string(kUpgrade) + "Origin: http://x\r\n\r\n",
                      "HTTP/1.1 404 Not Found", "\r\n\r\n404 page not found\n"},
        HandshakeCase{"PlainGet", "GET /ws HTTP/1.1\r\nHost: x\r\nOrigin: http://x\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        HandshakeCase{"Post", "POST /ws HTTP/1.1\r\nHost: x\r\n" + std::string(kUpgrade) + "Origin: http://x\r\n\r\n",
                      "HTTP/1.1 405 Method Not Allowed", ""},
        HandshakeCase{"OldVersion",
                      "GET /ws HTTP/1.1\r\nHost: x\r\n" + std::string(kUpgrade) + "Sec-WebSocket-Version: 8\r\nOrigin: http://x\r\n\r\n",
                      "HTTP/1.1 426 Upgrade Required", "Sec-WebSocket-Version: 13\r\n"},
        HandshakeCase{"NoOrigin", "GET /ws HTTP/1.1\r\nHost: x\r\n" + std::string(kUpgrade) + "Sec-WebSocket-Version: 13\r\n\r\n",
                      "HTTP/1.1 403 Forbidden", ""},
        HandshakeCase{"OriginNotAUrl",
                      "GET /ws HTTP/1.1\r\nHost: x\r\n" + std::string(kUpgrade) + "Sec-WebSocket-Version: 13\r\nOrigin: null\r\n\r\n",
                      "HTTP/1.1 403 Forbidden", ""},
        HandshakeCase{"Upgrade",
                      "GET /ws HTTP/1.1\r\nHost: x\r\n" + std::string(kUpgrade) + "Sec-WebSocket-Version: 13\r\nOrigin: http://x\r\n\r\n",
                      "HTTP/1.1 101 Switching Protocols", "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TransferCase {
  const char* name;
  std::vector<std::string> args;
};

class Tcp2WsTransferTest : public Tcp2WsTest, public testing::WithParamInterface<TransferCase> {};

TEST_P(Tcp2WsTransferTest, CarriesTheClientsBytesToTheServiceAndBackInBinaryFrames) {
  auto bridge = start(echo_.Address());
  auto args = GetParam().args;
  args.insert(args.end(), {"-url", url(bridge), "-origin", "http://example.com", "-echo"});
  // The service's bytes come back in binary frames even in the case where the client sends text,
  // since TCP keeps no record of the frame type.
  EXPECT_EQ(client(args), "status 101\necho ok\ntypes binary\nclose 1000\n");
  EXPECT_TRUE(test::Eventually([&] { return bridge->Peers() == 0; }));
  EXPECT_EQ(log_.Text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Clients, Tcp2WsTransferTest,
    testing::Values(TransferCase{"SmallTextFrames", {"-type", "text", "-chunk", "3", "-size", "3000"}},
                    TransferCase{"SingleBytes", {"-chunk", "1", "-size", "500"}},
                    TransferCase{"LargeBinaryMessages", {"-chunk", "1048576", "-size", "6000000"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tcp2WsTest, AServiceThatIsDownEndsTheConnectionRightAfterTheUpgrade) {
  std::string down = "127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  struct Case {
    std::string target;
    std::string logged;
  } cases[] = {
      {down, "new tcp peer failed: cannot connect to tcp backend: dial tcp " + down + ": connect: Connection refused"},
      {"", "new tcp peer failed: address is empty"},
  };
  // Starting the bridge succeeds for both targets; the target matters only once a client has
  // connected. The upgrade comes before the dial, so the client sees a 101 and a normal close, and
  // the reason is found only in the log.
  for (const auto& c : cases) {
    auto bridge = start(c.target);
    log_.flush();
    // The log grows over both cases, so each looks only at what was added after this point.
    std::size_t before = log_.Text().size();
    EXPECT_EQ(client({"-url", url(bridge), "-origin", "http://x", "-wait"}), "status 101\nreceived 0\nclose 1000\n");
    std::string line = log_.Text().substr(before);
    std::regex format(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tcp2ws\]\[info\] (.*)\n)");
    std::smatch m;
    // The match has to cover the whole text and `.` does not match a newline, so exactly one line
    // was logged. There is no polling here: the bridge must have logged before the client saw the
    // close.
    ASSERT_TRUE(std::regex_match(line, m, format)) << line;
    EXPECT_EQ(m[1], c.logged);
  }
}

TEST_F(Tcp2WsTest, ThePairClosesAsSoonAsTheServiceEnds) {
  // The service takes the client's first bytes, says goodbye and closes, or resets the connection.
  for (bool reset : {false, true}) {
    test::TcpTestServer service(io_.Executor(), [reset](engine::ConnPtr conn) -> asio::awaitable<void> {
      // Takes exactly the 3 bytes the client sends with `-size 3`. Closing with unread input could
      // turn the orderly end into a reset.
      std::array<std::byte, 3> hello;
      (void)co_await engine::net::ReadFull(*conn, hello);
      (void)co_await conn->Write(std::as_bytes(std::span(std::string_view("bye"))));
      if (reset) {
        // Closing the socket itself with a zero linger time sends a reset and no FIN.
        auto& socket = std::dynamic_pointer_cast<engine::TcpConn>(conn)->Socket();
        // `release` gives up ownership of the descriptor, so the plain close below is the one that
        // ends it and the socket object no longer holds its number.
        boost::system::error_code ec;
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        ::close(socket.release(ec));
      }
      (void)conn->Close();
    });
    auto bridge = start(service.Address());
    std::size_t logged = log_.Text().size();
    std::string report = client({"-url", url(bridge), "-origin", "http://x", "-size", "3", "-wait"});
    if (!reset) {
      EXPECT_EQ(report, "status 101\nreceived 3\nclose 1000\n");
      EXPECT_EQ(log_.Text().substr(logged), "");
    } else {
      // A reset may discard the "bye" still in transit, so the number of bytes received is not
      // fixed and only the close code is checked.
      EXPECT_TRUE(report.ends_with("close 1000\n")) << report;
      // The error belongs to the copy from service to client, hence target before source. Both
      // ports are picked by the system.
      std::regex line(R"(.* \[tcp2ws\]\[info\] copy target\(127\.0\.0\.1:\d+\) => source\(127\.0\.0\.1:\d+\) failed: Connection reset by peer\n)");
      EXPECT_TRUE(std::regex_match(log_.Text().substr(logged), line)) << log_.Text().substr(logged);
    }
  }
}

// Accepting, and with it the whole bridge, survives running out of descriptors for a while.
TEST_F(Tcp2WsTest, RunningOutOfDescriptorsSlowsAcceptingDown) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour sanitizer checks an object's type on a miss in its small cache by
  // probing memory through a new pipe, which fails while the process has no descriptor left:
  // any such check on any thread then reports a false error.
  GTEST_SKIP() << "runs in builds without the sanitizers";
#endif
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // Changes only the soft limit. The hard limit stays, so the process may raise the soft one back
  // to its old value.
  auto limit = [&](rlim_t soft) {
    rlimit r = saved;
    r.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &r);
  };
  // The limit bounds descriptor numbers; a new descriptor takes the lowest free one.
  auto lowestFree = [] {
    // Opening and closing a file reveals the lowest free number; all numbers below it are in use.
    int fd = ::open("/dev/null", O_RDONLY);
    ::close(fd);
    return static_cast<rlim_t>(fd);
  };

  // If the lowest free number is 12, a limit of 12 allows 0 to 11, which are all taken, so the
  // next socket cannot be created. The limit covers the whole process, the I/O threads included.
  limit(lowestFree());
  auto failed = Start(io_.Executor(), echo_.Address(), false, {.out = &out_, .log = &log_});
  // Restored before the assertions, which could otherwise leave the test with the process still
  // short of descriptors.
  limit(saved.rlim_cur);
  ASSERT_FALSE(failed);
  EXPECT_EQ(out_.Text(), "error on starting local ws server, listen tcp 127.0.0.1:0: socket: Too many open files\n");

  auto bridge = start(echo_.Address());
  std::size_t printed = out_.Text().size();
  // The client's socket takes the last descriptor, so the bridge cannot accept it yet.
  limit(lowestFree() + 1);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(bridge->Address().substr(bridge->Address().rfind(':') + 1))));
  // Connecting succeeds although the bridge cannot accept: the kernel completes the TCP handshake
  // and keeps the connection in the listen queue.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Leaves the accept loop time to run into the limit before it is lifted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  limit(saved.rlim_cur);
  std::string request = "GET /ws HTTP/1.1\r\nHost: x\r\n" + std::string(kUpgrade) +
                        "Sec-WebSocket-Version: 13\r\nOrigin: http://x\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char answer[12] = {};
  // Blocks until the bridge has accepted the queued connection and answered; the 12 bytes are just
  // "HTTP/1.1 101".
  EXPECT_EQ(::read(fd, answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
  EXPECT_EQ(std::string(answer, sizeof answer), "HTTP/1.1 101");
  ::close(fd);
  // The shortage must not be reported as the end of the server, so nothing new may have been
  // printed.
  EXPECT_EQ(out_.Text().substr(printed), "");
}

TEST_F(Tcp2WsTest, CancellingClosesTheListenerAndEveryOpenConnection) {
  for (bool exit_on_error : {false, true}) {
    int exits = 0;
    auto bridge = start(echo_.Address(), Options{.exit = [&] { ++exits; }}, exit_on_error);
    std::string address = bridge->Address();
    test::OutputProcess open(std::string(KYR_WS_PEER) + " -url " + url(bridge) + " -origin http://x -wait");
    ASSERT_EQ(open.ReadLine(), "status 101");
    // Cancelling before the bridge counts the peer would not show that open connections are
    // closed.
    ASSERT_TRUE(test::Eventually([&] { return bridge->Peers() == 1; }));
    std::size_t printed = out_.Text().size();
    bridge->Cancel();
    EXPECT_EQ(open.ReadLine(), "received 0");
    // 1006 is the code a client reports when the connection ends without a close frame; it is
    // never sent on the wire.
    EXPECT_EQ(open.ReadLine(), "close 1006");
    // The message is written by an I/O thread, so it may appear after Cancel has returned.
    EXPECT_TRUE(test::Eventually([&] { return out_.Text().size() > printed; }));
    EXPECT_EQ(out_.Text().substr(printed),
              "error on websocket server, accept tcp " + address + ": use of closed network connection\n");
    EXPECT_EQ(bridge->Peers(), 0u);
    // The exit callback runs once when the bridge was started with `exit_on_error`, and not at all
    // otherwise.
    EXPECT_EQ(exits, exit_on_error ? 1 : 0);
    EXPECT_THROW(RawClient{address}, boost::system::system_error);
  }
}

struct BadClientCase {
  const char* name;
  std::string frame;
  std::string close_frame;
  std::string logged;
};

class Tcp2WsBadClientTest : public Tcp2WsTest, public testing::WithParamInterface<BadClientCase> {};

TEST_P(Tcp2WsBadClientTest, GetsAClosingFrameAndLeavesNothingBehind) {
  auto bridge = start(echo_.Address(), Options{.ws = {.max_frame_payload = 1000}});
  // Counted with the bridge listening and no client yet. Raw client, bridge and echo service share
  // this process, so the count returns to this value only when all their sockets are closed.
  std::size_t descriptors = test::OpenDescriptorCount();
  {
    RawClient raw(bridge->Address());
    raw.Send("GET /ws HTTP/1.1\r\nHost: x\r\n" + std::string(kUpgrade) +
             "Sec-WebSocket-Version: 13\r\nOrigin: http://x\r\n\r\n");
    ASSERT_TRUE(raw.ReadHead().starts_with("HTTP/1.1 101"));
    raw.Send(GetParam().frame);
    // Reading to the end proves two things: the close frame is the only thing sent after the
    // upgrade, and the server then closes the connection.
    EXPECT_EQ(raw.ReadToEnd(), GetParam().close_frame);
  }
  EXPECT_TRUE(test::Eventually([&] { return bridge->Peers() == 0; }));
  EXPECT_TRUE(test::Eventually([&] { return test::OpenDescriptorCount() == descriptors; }));
  EXPECT_NE(log_.Text().find(GetParam().logged), std::string::npos) << log_.Text();
}

// In both frames 0x82 is a final binary frame. Unmasked has length byte 0x02 with the mask bit
// clear and gets close code 0x03ea, 1002. TooLarge has 0xfe, the mask bit plus 126, so a 16-bit
// length follows: 0x1000 is 4096, over the limit of 1000, giving 0x03f1, 1009. It sends the header
// and mask but no payload, so the bridge must refuse on the length alone. The explicit string
// sizes keep the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Frames, Tcp2WsBadClientTest,
    testing::Values(BadClientCase{"Unmasked", std::string("\x82\x02hi", 4), std::string("\x88\x02\x03\xea", 4),
                                  ") failed: websocket: unmasked frame from the client\n"},
                    BadClientCase{"TooLarge", std::string("\x82\xfe\x10\x00\x01\x02\x03\x04", 8),
                                  std::string("\x88\x02\x03\xf1", 4),
                                  ") failed: websocket: frame payload of 4096 bytes over the limit of 1000\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kyr::bridge::tcp2ws

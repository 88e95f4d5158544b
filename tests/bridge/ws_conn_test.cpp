// The WebSocket byte stream against a scripted peer that writes raw frames: what a broken
// peer gets back, and how well-formed frames of every shape come out as one stream.
#include "bridge/ws_conn.h"

#include <gtest/gtest.h>

#include "engine/net/conn_util.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"

namespace kyr::bridge::ws {
namespace {

using Bytes = std::vector<std::byte>;

// Takes ints so that cases can mix characters, hex values and computed bytes without casts; each
// is cut to its low eight bits.
Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(std::byte(b));
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A frame as a client sends it: first byte as given, masked with a fixed key (short payloads).
Bytes clientFrame(int first, std::string_view payload) {
  const int key[4] = {0x0F, 0xA0, 0x33, 0xC4};
  // The length shares its byte with the mask bit 0x80, so the payload must be at most 125 bytes.
  // With "x" the second byte is 0x81, and the payload byte becomes 0x78 ^ 0x0F = 0x77.
  Bytes out = bytes({first, 0x80 | static_cast<int>(payload.size()), key[0], key[1], key[2], key[3]});
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(std::byte(payload[i] ^ key[i % 4]));
  return out;
}

std::string text(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

class WebSocketConnTest : public testing::Test {
 protected:
  // The connection under test gets one end of the pair and the scripted peer the other. A second
  // call replaces both, so a test can start afresh within a loop.
  void makePair(Role role, ConnOptions options = {}, test::StreamPairOptions pipe = {}) {
    auto [a, b] = test::MakeStreamPair(ioc_.get_executor(), pipe);
    ws_ = std::make_shared<WebSocketConn>(a, role, ioc_.get_executor(), Bytes{}, options);
    peer_ = b;
  }

  void peerWrite(const Bytes& data, bool byte_by_byte = false) {
    // The lambda captures nothing and takes its values as parameters, because a coroutine copies
    // its parameters into its frame, while captures would stay in the closure object.
    test::RunCoroutine(ioc_, [](engine::ConnPtr peer, Bytes data, bool slow) -> asio::awaitable<void> {
      // A step of one byte splits headers, keys and payloads at every position. Empty data gives a
      // step of zero, but then the loop body is not entered.
      std::size_t step = slow ? 1 : data.size();
      for (std::size_t i = 0; i < data.size(); i += step) {
        auto w = co_await peer->Write(std::span(data).subspan(i, std::min(step, data.size() - i)));
        CO_ASSERT_TRUE(w);
      }
    }(peer_, data, byte_by_byte));
  }

  // Waits for exactly n bytes, so asking for more than the connection has sent does not return
  // early.
  Bytes peerRead(std::size_t n) {
    Bytes out(n);
    auto r = test::RunCoroutine(ioc_, engine::net::ReadFull(*peer_, out));
    EXPECT_TRUE(r) << r.error().Text();
    return out;
  }

  // Reads until the stream fails; gives what came and the error.
  std::pair<std::string, Error> readToEnd() {
    // An orderly end also arrives as an error, so the loop has one way out and the caller tells
    // the cases apart by the error it gets.
    return test::RunCoroutine(ioc_, [](std::shared_ptr<WebSocketConn> ws) -> asio::awaitable<std::pair<std::string, Error>> {
      std::string got;
      std::array<std::byte, 64> buf;
      for (;;) {
        auto n = co_await ws->Read(buf);
        if (!n) co_return std::pair{got, n.error()};
        got += text(std::span(buf).first(*n));
      }
    }(ws_));
  }

  void sendClose() { test::RunCoroutine(ioc_, ws_->SendClose(std::chrono::seconds(1))); }

  asio::io_context ioc_;
  std::shared_ptr<WebSocketConn> ws_;
  engine::ConnPtr peer_;
};

// status is the close code the connection must send back, carried as two bytes with the high one
// first: 1002 is 0x03EA, sent as 0x03 0xEA.
struct BadFrameCase {
  const char* name;
  Bytes frames;
  std::string data;  // what reads give before the failure
  std::string error;
  int status;
};

class BadFrameTest : public WebSocketConnTest, public testing::WithParamInterface<BadFrameCase> {};

TEST_P(BadFrameTest, FailsTheReadAndClosesWithTheStatusThatSaysWhy) {
  const auto& c = GetParam();
  makePair(Role::kServer, ConnOptions{.max_frame_payload = 1024});
  peerWrite(c.frames);
  auto [data, error] = readToEnd();
  EXPECT_EQ(data, c.data);
  EXPECT_EQ(error.Text(), c.error);
  // The failed read sends no status by itself here; the connection remembers it, and SendClose
  // puts it in the closing frame. The frame is unmasked because this end is the server.
  sendClose();
  EXPECT_EQ(peerRead(4), bytes({0x88, 0x02, c.status >> 8, c.status & 0xFF}));
  // Only one closing frame goes out, and nothing after it.
  sendClose();
  auto w = test::RunCoroutine(ioc_, ws_->Write(bytes({1})));
  EXPECT_FALSE(w);
}

// A key for headers whose payload is never sent, so its value has no bearing on the result.
const Bytes kMask = bytes({1, 2, 3, 4});

// A second byte of 0xFE is the mask bit plus 126, which announces a 16-bit length: 0x0401 is 1025,
// one over the limit set in the test, and 0x007E is 126, one over what a control frame may carry.
// Those two cases send no payload, so the refusal has to come from the header alone. In the last
// case "ab" is still delivered, since a fragment is readable before its message is complete.
INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrameTest,
    testing::Values(
        BadFrameCase{"Unmasked", bytes({0x82, 0x03, 'a', 'b', 'c'}), "", "websocket: unmasked frame from the client", 1002},
        BadFrameCase{"OverTheLimit", bytes({0x82, 0xFE, 0x04, 0x01}) + kMask, "",
                     "websocket: frame payload of 1025 bytes over the limit of 1024", 1009},
        BadFrameCase{"CloseWithReservedStatus", clientFrame(0x88, "\x03\xED"), "", "websocket: bad close status 1005", 1002},
        BadFrameCase{"CloseWithStatusOutOfRange", clientFrame(0x88, "\x13\x88"), "", "websocket: bad close status 5000", 1002},
        BadFrameCase{"CloseWithOneByte", clientFrame(0x88, "\x03"), "", "websocket: close frame with a one-byte payload", 1002},
        BadFrameCase{"FragmentedPing", clientFrame(0x09, "p"), "", "websocket: fragmented control frame", 1002},
        BadFrameCase{"LongPing", bytes({0x89, 0xFE, 0x00, 0x7E}) + kMask, "",
                     "websocket: control frame payload over 125 bytes", 1002},
        BadFrameCase{"ReservedBits", clientFrame(0xC2, "x"), "", "websocket: reserved bits set", 1002},
        BadFrameCase{"UnknownOpcode", clientFrame(0x83, "x"), "", "websocket: unknown opcode 3", 1002},
        BadFrameCase{"StrayContinuation", clientFrame(0x80, "x"), "", "websocket: continuation frame outside a message", 1002},
        BadFrameCase{"NewMessageInsideAnother", clientFrame(0x02, "ab") + clientFrame(0x82, "cd"), "ab",
                     "websocket: new message before the previous one ended", 1002}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSocketConnTest, FramesOfEveryShapeReadAsOneStreamAndPingsArePonged) {
  for (bool byte_by_byte : {false, true}) {
    makePair(Role::kServer);
    // A fragmented text message with a ping and an empty piece inside, then a binary one.
    peerWrite(clientFrame(0x01, "he") + clientFrame(0x89, "p1") + clientFrame(0x00, "ll") + clientFrame(0x00, "") +
                  clientFrame(0x80, "o") + clientFrame(0x82, "") + clientFrame(0x82, " world") +
                  clientFrame(0x88, "\x03\xE8"),
              byte_by_byte);
    // Empty frames must not surface as an end of stream. The close frame with status 1000 does end
    // it, although the pipe below is still open.
    auto [data, error] = readToEnd();
    EXPECT_EQ(data, "hello world");
    EXPECT_TRUE(engine::IsEndOfStream(error)) << error.Text();
    // The pong was sent while reading, with the ping's payload, so it lies ahead of the closing
    // frame. That frame then repeats the peer's status, 1000 or 0x03E8.
    EXPECT_EQ(peerRead(4), bytes({0x8A, 0x02, 'p', '1'}));
    sendClose();
    EXPECT_EQ(peerRead(4), bytes({0x88, 0x02, 0x03, 0xE8}));
  }
}

TEST_F(WebSocketConnTest, ServerWritesUnmaskedBinaryFrames) {
  makePair(Role::kServer);
  // More than 65535 bytes, so the header needs the eight-byte length: 70000 is 0x011170, the last
  // three bytes expected below. The count returned by Write covers the payload without the header.
  std::string big(70000, 'z');
  auto w = test::RunCoroutine(ioc_, ws_->Write(std::as_bytes(std::span(big))));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, big.size());
  EXPECT_EQ(peerRead(10), bytes({0x82, 127, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}));
  EXPECT_EQ(text(peerRead(big.size())), big);
}

TEST_F(WebSocketConnTest, ClientMasksEveryFrameAndRefusesMaskedOnes) {
  makePair(Role::kClient);
  std::string payload = "masked in place";
  // WriteOwned gets a buffer of its own because it may mask the bytes where they lie, and payload
  // is still needed for the second write and the comparisons.
  Bytes owned(payload.size());
  std::memcpy(owned.data(), payload.data(), payload.size());
  ASSERT_TRUE(test::RunCoroutine(ioc_, ws_->WriteOwned(owned)));
  ASSERT_TRUE(test::RunCoroutine(ioc_, ws_->Write(std::as_bytes(std::span(payload)))));
  for (int i = 0; i < 2; ++i) {
    // Two fixed bytes and the four-byte key. The payload has 15 bytes, so the second byte is 0x8F.
    auto head = peerRead(6);
    EXPECT_EQ(head[0], std::byte{0x82});
    EXPECT_EQ(head[1], std::byte(0x80 | payload.size()));
    auto body = peerRead(payload.size());
    // Applying the same XOR again restores the text. The key index starts at zero in each frame.
    for (std::size_t j = 0; j < body.size(); ++j) body[j] ^= head[2 + j % 4];
    EXPECT_EQ(text(body), payload);
  }
  peerWrite(clientFrame(0x82, "x"));
  auto [data, error] = readToEnd();
  EXPECT_EQ(error.Text(), "websocket: masked frame from the server");
}

TEST_F(WebSocketConnTest, ClosingGivesUpOnAPeerThatStoppedReading) {
  // The pipe holds far less than the megabyte written below and nobody reads from the other end,
  // so that write can't finish.
  makePair(Role::kServer, {}, test::StreamPairOptions{.capacity = 4096});
  auto stuck = [](std::shared_ptr<WebSocketConn> ws) -> asio::awaitable<Result<std::size_t>> {
    // The buffer lives in the coroutine's frame and so stays valid for as long as the write is
    // pending.
    Bytes big(1 << 20);
    co_return co_await ws->Write(big);
  };
  std::optional<Result<std::size_t>> write;
  asio::co_spawn(ioc_, stuck(ws_), [&](std::exception_ptr, Result<std::size_t> r) { write = std::move(r); });
  auto start = std::chrono::steady_clock::now();
  // The closing frame can't get past the blocked write, so SendClose has to return on its own time
  // limit. The five-second bound leaves room for a slow machine.
  test::RunCoroutine(ioc_, ws_->SendClose(std::chrono::milliseconds(50)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Lets the handler of the abandoned write run. It must report a failure, not stay pending.
  ioc_.run_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(write.has_value());
  EXPECT_FALSE(*write);
}

}  // namespace
}  // namespace kyr::bridge::ws

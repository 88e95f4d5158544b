/*
 * Exercises the coroutine versions of message reading and writing over a scripted stream that
 * splits input into small reads and records writes. Each call runs to completion before the next,
 * and the stream object carries the position from one frame to the following one. Besides the
 * decoded values, the tests check how many bytes were taken, because a reader that went too far
 * would swallow the start of the next frame.
 */
#include "engine/msg/msg_io.h"

#include <gtest/gtest.h>

#include "engine/msg/scripted_stream.h"
#include "support/run_coroutine.h"

namespace kyr::engine::msg {
namespace {

using namespace std::string_literals;
using engine::test::ScriptedStream;

// Every task gets a fresh io_context, so only the stream links successive calls.
template <typename T>
T RunCoroutine(asio::awaitable<T> task) {
  asio::io_context ioc;
  return kyr::test::RunCoroutine(ioc, std::move(task));
}

// Takes the length separately from the body, so that tests can announce a length that does not
// match what follows.
std::string head(char type, std::uint64_t length) {
  std::string h(1, type);
  for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xFF));
  return h;
}

TEST(MsgStream, WritesOneFramePerCall) {
  ScriptedStream stream("");
  auto r = RunCoroutine(WriteMsg(stream, NewWorkConn{.RunID = "run"}));
  ASSERT_TRUE(r.has_value());
  // Head and body must go out in a single Write call, not one each.
  ASSERT_EQ(stream.Writes().size(), 1u);
  EXPECT_EQ(stream.Writes()[0], head('w', 16) + R"({"run_id":"run"})");

  stream.FailWrites(Error("broken pipe"));
  r = RunCoroutine(WriteMsg(stream, Ping{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "broken pipe");
}

// Frames arrive whole or a byte at a time; the reader stops at each frame's end.
TEST(MsgStream, ReadsConsecutiveFramesFromAnyChunking) {
  std::string bytes = head('1', 16) + R"({"run_id":"abc"})" + head('r', 2) + "{}";
  // SIZE_MAX removes the cap, so a read returns as much as the caller's buffer can hold.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
    ScriptedStream stream(bytes, chunk);
    auto first = RunCoroutine(ReadMsg(stream));
    ASSERT_TRUE(first.has_value()) << chunk;
    EXPECT_EQ(std::get<LoginResp>(*first).RunID, "abc");
    // 9 head bytes + 16 body bytes; the second frame is still untouched in the stream.
    EXPECT_EQ(stream.Consumed(), 25u);
    auto second = RunCoroutine(ReadMsg(stream));
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(std::holds_alternative<ReqWorkConn>(*second));
    auto end = RunCoroutine(ReadMsg(stream));
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(IsEndOfStream(end.error()));
  }
}

TEST(MsgStream, ReadIntoTakesAnyKnownTypeByte) {
  ScriptedStream stream(head('4', 21) + R"({"error":"no access"})");
  LoginResp resp;
  ASSERT_TRUE(RunCoroutine(ReadMsgInto(stream, resp)).has_value());
  EXPECT_EQ(resp.Error, "no access");

  Message held = StartWorkConn{};
  ScriptedStream again(head('s', 18) + R"({"proxy_name":"p"})");
  ASSERT_TRUE(RunCoroutine(ReadMsgInto(again, held)).has_value());
  EXPECT_EQ(std::get<StartWorkConn>(held).ProxyName, "p");
}

TEST(MsgStream, LongestBodyIsAccepted) {
  // The JSON around the value takes 13 characters: 11 before it and 2 after. The body is thus
  // exactly 10240 bytes, the largest length accepted.
  std::string body = R"({"run_id":")" + std::string(10240 - 13, 'x') + R"("})";
  ASSERT_EQ(body.size(), 10240u);
  ScriptedStream stream(head('w', body.size()) + body, 1000);
  auto r = RunCoroutine(ReadMsg(stream));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(std::get<NewWorkConn>(*r).RunID.size(), 10240u - 13);
}

struct BadFrame {
  std::string name;
  std::string bytes;
  std::string error;       // empty: the stream's end-of-data error
  std::size_t consumed;    // bytes taken from the stream before failing
};

class MsgStreamBadFrame : public testing::TestWithParam<BadFrame> {};

TEST_P(MsgStreamBadFrame, FailsWithoutReadingPastTheFault) {
  const BadFrame& c = GetParam();
  ScriptedStream stream(c.bytes, 4);
  auto r = RunCoroutine(ReadMsg(stream));
  ASSERT_FALSE(r.has_value());
  if (c.error.empty()) {
    EXPECT_TRUE(IsEndOfStream(r.error())) << r.error().Text();
  } else {
    EXPECT_EQ(r.error().Text().substr(0, c.error.size()), c.error);
  }
  // The count shows where reading stopped: 1 when the type byte is refused before any length is
  // read, 9 when the length is refused before the body. A body cut short is used up entirely, 9 +
  // 11 = 20, and broken JSON is noticed only after its whole body is read, 9 + 3 = 12.
  EXPECT_EQ(stream.Consumed(), c.consumed);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, MsgStreamBadFrame,
    testing::Values(BadFrame{"UnknownType", "X" + head('h', 2).substr(1) + "{}", "message type error", 1},
                    BadFrame{"TooLong", head('h', 10241) + std::string(64, ' '), "message length exceed the limit", 9},
                    BadFrame{"Negative", head('h', 0xFFFFFFFFFFFFFFFEull) + "{}", "message length error", 9},
                    BadFrame{"TopBitSet", head('h', 0x8000000000000002ull) + "{}", "message length error", 9},
                    BadFrame{"EndInHead", head('h', 2).substr(0, 6), "", 6},
                    BadFrame{"EndInBody", head('h', 20) + R"({"privilege)", "", 20},
                    BadFrame{"BrokenJson", head('h', 3) + R"({"a)", "parse error", 12},
                    BadFrame{"EmptyBody", head('r', 0), "parse error", 9}),
    [](const auto& info) { return info.param.name; });

TEST(MsgStream, StreamThatDeliversNothingIsAFormatError) {
  ScriptedStream stream("h");
  // Reads now succeed with zero bytes, so even the "h" is never delivered. The reader has to give
  // up with an error, as retrying would loop forever.
  stream.ReturnZeroReads();
  auto r = RunCoroutine(ReadMsg(stream));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "message format error");
}

}  // namespace
}  // namespace kyr::engine::msg

#include "engine/msg/msg_io.h"

#include <array>

namespace kyr::engine::msg {
namespace {

// Reads until `buf` is full. A stream that reports no bytes and no error would otherwise
// spin here forever, so that counts as a malformed frame.
asio::awaitable<Result<void>> readFull(Stream& stream, std::span<std::byte> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await stream.Read(buf.subspan(done));
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Fail("message format error");
    done += *n;
  }
  co_return Result<void>{};
}

}  // namespace

namespace detail {

asio::awaitable<Result<StreamFrame>> ReadFrame(Stream& stream) {
  const MsgCtl& ctl = DefaultMsgCtl();
  // The type byte is read on its own so that an unknown one consumes nothing further.
  std::array<std::byte, 1> type{};
  auto n = co_await stream.Read(type);
  if (!n) co_return Fail(n.error());
  if (*n == 0) co_return Fail("message format error");
  auto kind = ctl.CheckTypeByte(static_cast<char>(type[0]));
  if (!kind) co_return Fail(kind.error());

  std::array<std::byte, 8> length_bytes{};
  if (auto r = co_await readFull(stream, length_bytes); !r) co_return Fail(r.error());
  auto length = ctl.CheckLength(DecodeLength(length_bytes));
  if (!length) co_return Fail(length.error());

  StreamFrame frame{*kind, std::string(*length, '\0')};
  if (auto r = co_await readFull(stream, std::as_writable_bytes(std::span(frame.body))); !r) {
    co_return Fail(r.error());
  }
  co_return frame;
}

}  // namespace detail

asio::awaitable<Result<void>> WriteMsg(Stream& stream, const Message& message) {
  auto frame = Pack(message);
  if (!frame) co_return Fail(frame.error());
  auto written = co_await stream.Write(std::as_bytes(std::span(*frame)));
  if (!written) co_return Fail(written.error());
  co_return Result<void>{};
}

asio::awaitable<Result<Message>> ReadMsg(Stream& stream) {
  auto frame = co_await detail::ReadFrame(stream);
  if (!frame) co_return Fail(frame.error());
  Message message = DefaultMsgCtl().NewMessage(frame->kind);
  if (auto r = DecodeBody(frame->body, message); !r) co_return Fail(r.error());
  co_return message;
}

asio::awaitable<Result<void>> ReadMsgInto(Stream& stream, Message& into) {
  auto frame = co_await detail::ReadFrame(stream);
  if (!frame) co_return Fail(frame.error());
  co_return DecodeBody(frame->body, into);
}

}  // namespace kyr::engine::msg

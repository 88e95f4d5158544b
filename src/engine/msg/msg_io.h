// Message frames over a byte stream: one write per frame, and a reader that consumes exactly
// one frame, so the bytes after it stay in the stream for whoever reads next.
#pragma once

#include "common/asio.h"
#include "common/result.h"
#include "engine/io/stream.h"
#include "engine/msg/codec.h"
#include "engine/msg/message.h"

namespace kyr::engine::msg {

// Packs the message and writes the frame with a single Write; the stream's error is returned
// unchanged.
asio::awaitable<Result<void>> WriteMsg(Stream& stream, const Message& message);

// Reads one frame and returns a new record of the kind its type byte announces.
asio::awaitable<Result<Message>> ReadMsg(Stream& stream);

// Reads one frame and decodes its body into `into`, whatever known type byte it carried; for
// callers that wait for one particular answer.
asio::awaitable<Result<void>> ReadMsgInto(Stream& stream, Message& into);

namespace detail {
struct StreamFrame {
  std::size_t kind;
  std::string body;
};
asio::awaitable<Result<StreamFrame>> ReadFrame(Stream& stream);
}  // namespace detail

template <typename T>
  requires kIsMessage<T>
asio::awaitable<Result<void>> ReadMsgInto(Stream& stream, T& into) {
  auto frame = co_await detail::ReadFrame(stream);
  if (!frame) co_return Fail(frame.error());
  co_return DecodeBody(frame->body, into);
}

}  // namespace kyr::engine::msg

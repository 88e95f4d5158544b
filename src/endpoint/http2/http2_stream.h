// One request stream of an HTTP/2 connection: the request body as the handler reads it and
// the answer as the handler writes it. Lives on its connection's strand.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/asio.h"
#include "endpoint/http/handler.h"
#include "endpoint/http2/byte_queue.h"
#include "endpoint/http2/request_head.h"

namespace kyr::endpoint::http2 {

namespace bhttp = boost::beast::http;

class Http2Connection;

class Http2Stream final : public http::BodyReader,
                          public http::ResponseWriter,
                          public std::enable_shared_from_this<Http2Stream> {
 public:
  Http2Stream(Http2Connection& conn, std::int32_t id);

  std::int32_t Id() const { return id_; }

  // --- Called from the session's callbacks.
  RequestHeadBuilder& Head() { return head_builder_; }
  // The header block is complete. Gives 0 when the request goes to the handler, else the
  // status it was answered with at once.
  unsigned BeginRequest(bool end_stream);
  void ReceiveData(const std::uint8_t* data, std::size_t length);
  void ReceiveEnd();
  // A frame that ended the answer went out.
  void AnswerSent();
  // The session closed the stream: the exchange is complete, or one side reset it.
  void Closed();
  // The data source of the answer's body: how much of `length` to send now, with nghttp2's
  // data flags; 0 with the end flag at the end, or nghttp2's "deferred" when nothing is there.
  long ProvideData(std::size_t length, std::uint32_t* flags);
  // Moves `length` bytes that ProvideData offered to the connection's output.
  void TakeData(std::size_t length, std::string& out);

  // --- Called by the connection.
  // Runs the handler and ends the answer; a handler that throws gets its stream reset.
  asio::awaitable<void> Serve(http::Handler& handler);
  // The connection has ended: waits fail, the handler is cancelled.
  void Abort();
  asio::cancellation_slot CancelSlot() { return cancel_.slot(); }

  // --- BodyReader
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;

  // --- ResponseWriter
  bhttp::fields& Header() override { return fields_; }
  void WriteHeader(unsigned status) override {
    if (status_ == 0) status_ = status;
  }
  asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override;
  asio::awaitable<Result<void>> Flush() override;
  // HTTP/2 has no connection to hand over. A handler that asks for it after it began its
  // answer means to cut the answer short (as closing an HTTP/1.1 connection would): the
  // stream is reset when the handler returns, so the client never takes a partial answer
  // for a whole one.
  asio::awaitable<Result<engine::ConnPtr>> Hijack() override;

 private:
  bool bodyAllowed() const;
  bool gone() const;
  void cancelHandler();
  void dropBody();
  // Sends the header block. `final`: the handler has returned and the body held back is all.
  bool commit(bool final);
  void finish();
  // Ends an answer that must not look complete with a reset.
  void abandon();
  void reset(std::uint32_t error_code);
  void resumeData();
  void wake(asio::steady_timer& timer) { timer.cancel(); }
  // Waits on `timer` until woken (true) or until `timeout` passes (false).
  asio::awaitable<bool> wait(asio::steady_timer& timer, std::chrono::steady_clock::duration timeout);

  Http2Connection& conn_;
  const std::int32_t id_;
  RequestHeadBuilder head_builder_;
  http::Request req_;
  asio::cancellation_signal cancel_;
  asio::steady_timer recv_wait_;
  asio::steady_timer send_wait_;

  ByteQueue in_;   // request body received, not yet read by the handler
  ByteQueue out_;  // answer body written, not yet taken into frames
  bool request_ended_ = false;
  bool body_lost_ = false;  // received body bytes were dropped unread
  bool serving_ = false;
  bool closed_ = false;     // the session closed the stream, or the connection ended
  bool reset_sent_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool is_head_ = false;

  bhttp::fields fields_;
  unsigned status_ = 0;
  bool header_sent_ = false;
  bool has_body_ = false;     // the answer has a data source
  bool ended_ = false;        // the handler is done writing
  bool deferred_ = false;     // the data source waits for bytes
  bool answer_sent_ = false;  // the frame that ended the answer went out
  bool cut_short_ = false;    // the handler asked to break the answer off
  bool abandoned_ = false;    // a reset follows the bytes already written
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t written_ = 0;
};

}  // namespace kyr::endpoint::http2

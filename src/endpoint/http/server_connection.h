// One connection of the server: reads requests in order, runs the handler for each and frames
// its response. Buffers and the parser live as long as the connection and are reused.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <memory>
#include <optional>
#include <string>

#include "endpoint/http/conn_watchdog.h"
#include "endpoint/http/handler.h"
#include "endpoint/http/server.h"

namespace kyr::endpoint::http {

class ServerConnection final : public BodyReader, public ResponseWriter {
 public:
  ServerConnection(const asio::any_io_executor& ex, const HandlerPtr& handler,
                   const ServerOptions& options, engine::ConnPtr conn);

  // Serves the connection to its end. Closes it unless it was hijacked.
  asio::awaitable<void> Run();

  // BodyReader
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;

  // ResponseWriter
  bhttp::fields& Header() override { return resp_fields_; }
  void WriteHeader(unsigned status) override {
    if (status_ == 0) status_ = status;
  }
  asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override;
  asio::awaitable<Result<void>> Flush() override;
  asio::awaitable<Result<engine::ConnPtr>> Hijack() override;

 private:
  enum class HeadResult { kOk, kNeedMore, kEnd, kBadRequest, kUriTooLong, kHeaderTooLarge };
  using Clock = std::chrono::steady_clock;

  asio::awaitable<void> session();
  // A new request head: the parser is reset, then parseHead takes the bytes read so far
  // (kNeedMore: the head goes on past them).
  void beginHead();
  HeadResult parseHead();
  // Around each read of the connection: arms the deadline and gives the space to read into;
  // then disarms it and keeps what was read.
  std::span<std::byte> beginFill(Clock::time_point deadline);
  void endFill(const Result<std::size_t>& n);
  asio::awaitable<Result<std::size_t>> fill(Clock::duration timeout);
  // After each write: disarms the deadline; a failed write ends keep-alive.
  Result<void> endSend(const Result<std::size_t>& sent);
  // Writes what the connection takes without waiting (possibly nothing); a failure ends
  // keep-alive.
  Result<std::size_t> writeNow(std::span<const std::byte> data);
  asio::awaitable<Result<void>> send(std::span<const char> data);
  asio::awaitable<Result<void>> sendOut();
  // Frames a body piece that fits below the send threshold into out_ (or drops it for HEAD);
  // empty, with nothing changed, when the piece needs sending (writeBody).
  std::optional<Result<void>> holdBody(std::span<const char> data);
  asio::awaitable<Result<void>> writeBody(std::span<const char> data);
  // Frames the end of the answer into out_ (the header too when nothing was sent yet).
  void finish();
  asio::awaitable<bool> drainBody();
  // The request body cannot be read on: neither can the connection be used for another request.
  std::unexpected<Error> breakBody(Error error);
  asio::awaitable<void> reject(HeadResult result);
  void startRequest();
  void commitHeader(bool final);
  bool bodyAllowed() const;
  void logError(std::string_view text);

  void arm(Clock::duration timeout) { watchdog_->Arm(timeout); }
  void disarm() { watchdog_->Disarm(); }

  const HandlerPtr& handler_;
  const ServerOptions& options_;
  engine::ConnPtr conn_;
  asio::any_io_executor executor_;
  std::shared_ptr<ConnWatchdog> watchdog_;

  boost::beast::flat_buffer in_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::size_t head_consumed_ = 0;  // head bytes the parser already took (it takes whole lines)
  bool line_checked_ = false;
  Request req_;

  bhttp::fields resp_fields_;
  std::string pending_;  // body bytes held back until the framing is decided
  std::string out_;      // bytes framed but not yet sent
  unsigned status_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool keep_alive_ = true;
  bool hijacked_ = false;
  bool broken_ = false;  // the request body cannot be read to its end
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool is_head_ = false;
  std::uint64_t body_wire_bytes_ = 0;  // request body bytes parsed, framing included
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t written_ = 0;
};

}  // namespace kyr::endpoint::http

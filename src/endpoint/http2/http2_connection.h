// One HTTP/2 connection of a local server: an nghttp2 server session driven over our own
// connection, every request stream served by the same handler chain as HTTP/1.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/asio.h"
#include "endpoint/http/handler.h"
#include "endpoint/http/server.h"
#include "endpoint/http2/http2_options.h"
#include "engine/io/stream.h"

struct nghttp2_session;

namespace kyr::endpoint::http2 {

class Http2Stream;

// Everything of one connection (its reader, its writer, its watchdog and the handler of every
// stream) runs on one strand, so the session and the streams need no lock. Each stream's
// handler runs in its own coroutine, owned by the connection: when the connection ends, every
// handler still running is cancelled and waited for.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  // `options` and `settings` must outlive Run.
  static std::shared_ptr<Http2Connection> Make(const asio::any_io_executor& ex, http::HandlerPtr handler,
                                               const http::ServerOptions& options, const Http2Options& settings,
                                               engine::ConnPtr conn);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Serves the connection until the client closes it, a protocol error, a time-out or the
  // end of a shutdown; closes it. No handler of the connection runs any more when it returns.
  asio::awaitable<void> Run();
  // Graceful shutdown: a GOAWAY tells the client that no new stream will be served; streams
  // in progress may finish within the shutdown grace. Safe from any thread, any number of times.
  void Shutdown();

  // --- For the streams, on the strand.
  nghttp2_session* Session() const { return session_; }
  const asio::strand<asio::any_io_executor>& Strand() const { return strand_; }
  const http::ServerOptions& Options() const { return options_; }
  const Http2Options& Settings() const { return settings_; }
  const engine::Addr& RemoteAddr() const { return remote_addr_; }
  const engine::Addr& LocalAddr() const { return local_addr_; }
  // Wakes the writer when the session has frames to send.
  void Kick();
  bool Stopped() const { return stopped_; }
  void LogError(std::string_view line) const;

  // --- For the session's callbacks (they get the connection as user data).
  void OnPreface() { preface_done_ = true; }
  void OnRequestStart(std::int32_t id);
  void OnRequestHeaders(Http2Stream& stream, bool end_stream);
  void OnStreamClose(std::int32_t id);
  // Frames go out in batches: false when the batch is full (the frame waits for the next).
  bool HasRoom() const;
  std::string& Output() { return out_; }

 private:
  using Clock = std::chrono::steady_clock;

  Http2Connection(const asio::any_io_executor& ex, http::HandlerPtr handler, const http::ServerOptions& options,
                  const Http2Options& settings, engine::ConnPtr conn);
  bool startSession();
  asio::awaitable<void> run();
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> watchLoop();
  static asio::awaitable<void> serveStream(std::shared_ptr<Http2Connection> self, Http2Stream* stream);
  void handlerEnded();
  void goAway();
  void wakeWriter();
  // Ends the connection: closes it, so that the reader's and writer's I/O fails, and stops
  // the watchdog.
  void stop();
  bool idle() const { return streams_.empty() && running_ == 0; }
  void noteIdle();

  http::HandlerPtr handler_;
  const http::ServerOptions& options_;
  const Http2Options& settings_;
  engine::ConnPtr conn_;
  engine::Addr remote_addr_;
  engine::Addr local_addr_;
  asio::strand<asio::any_io_executor> strand_;
  nghttp2_session* session_ = nullptr;

  std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  int running_ = 0;  // handlers that have not returned yet
  std::string out_;  // frames of the current batch

  asio::steady_timer writer_wake_;
  asio::steady_timer watch_timer_;
  asio::steady_timer handlers_done_;
  bool writer_waiting_ = false;
  bool reading_done_ = false;
  bool stopped_ = false;
  bool preface_done_ = false;
  bool goaway_sent_ = false;
  bool shutdown_ = false;
  Clock::time_point started_;
  Clock::time_point idle_since_;
  std::optional<Clock::time_point> writing_since_;
  std::optional<Clock::time_point> shutdown_deadline_;
};

// Serves one connection whose client agreed on "h2" with `handler`, to its end.
asio::awaitable<void> ServeHttp2(engine::ConnPtr conn, http::HandlerPtr handler, http::ServerOptions options = {},
                                 Http2Options settings = {});

}  // namespace kyr::endpoint::http2

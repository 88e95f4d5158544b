/*
 * Carries a byte stream inside the frames of a WebSocket session that runs over an existing
 * connection. Both factory functions create a strand, build a WebSocketConn on it, complete the
 * handshake and hand the connection out only on success. Incoming bytes pass through the scanner
 * in TextAsBinaryConn before Beast parses them, while outgoing bytes go from Beast straight to the
 * wrapped connection. The scanner keeps its position across reads, so it has to see the incoming
 * stream from the first handshake byte, in order and without gaps.
 */
#include "engine/net/websocket_conn.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "engine/io/forwarding_conn.h"
#include "engine/net/conn_async_stream.h"
#include "engine/net/layered_conn.h"

namespace kyr::engine::net {

// Beast closes the transport through these when the WebSocket session ends.
void teardown(boost::beast::role_type, ConnAsyncStream& stream, boost::system::error_code& ec) {
  // The result of Close is dropped and ec cleared, so Beast counts the teardown as done even when
  // closing fails.
  ec = {};
  (void)stream.conn()->Close();
}

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type, ConnAsyncStream& stream, TeardownHandler&& handler) {
  (void)stream.conn()->Close();
  // Posted rather than called here, because an Asio completion handler must not run inside the
  // function that starts the operation.
  asio::post(stream.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable {
    std::move(h)(boost::system::error_code{});
  });
}

namespace {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;

// Follows the frames of the incoming byte stream and turns each text opcode into the binary
// one. The tunnel's peers put arbitrary bytes into text frames, and Beast would fail those
// that are no UTF-8; the payloads reach the byte stream unchanged either way. Scanning starts
// after the HTTP head of the handshake (request or response, neither with a body).
class TextFrameScanner {
 public:
  void Scan(std::span<std::byte> data) {
    for (std::size_t i = 0; i < data.size();) {
      if (!in_frames_) {
        // The head is taken byte by byte, since one read may end inside it or already hold the
        // first frame behind it.
        in_frames_ = headEnd(std::to_integer<char>(data[i++]));
      } else if (payload_left_ > 0) {
        // A payload may span many reads. The minimum is bounded by what is left in data, so it
        // fits size_t even for a 64-bit frame length.
        std::size_t skip = std::min<std::uint64_t>(payload_left_, data.size() - i);
        payload_left_ -= skip;
        i += skip;
      } else {
        headerByte(data[i++]);
      }
    }
  }

 private:
  bool headEnd(char c) {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    // After a mismatch only a '\r' can begin a new match. For "\r\r\n\r\n" the count goes 1, 1, 2,
    // 3, 4. It is not used as an index once it reaches 4, because in_frames_ is set by then.
    head_matched_ = c == kEnd[head_matched_] ? head_matched_ + 1 : (c == '\r' ? 1 : 0);
    return head_matched_ == kEnd.size();
  }

  void headerByte(std::byte& b) {
    auto v = std::to_integer<unsigned>(b);
    if (header_pos_ == 0) {
      // Only the low four bits change, so FIN and the reserved bits survive: 0x81 becomes 0x82 and
      // 0x01 becomes 0x02. Continuation and control frames keep their opcodes.
      if ((v & 0x0F) == 0x1) b = std::byte((v & 0xF0) | 0x2);
    } else if (header_pos_ == 1) {
      unsigned len7 = v & 0x7F;
      // The values 126 and 127 announce a 2-byte or 8-byte length, most significant byte first.
      // The bytes 0x81 0xFE 0x01 0x00 give a 2-byte length, a header of 2 + 2 + 4 = 8 bytes with
      // the mask key, and a length of 256.
      length_bytes_ = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      header_len_ = 2 + length_bytes_ + ((v & 0x80) ? 4 : 0);
      length_ = length_bytes_ == 0 ? len7 : 0;
    } else if (header_pos_ < 2 + length_bytes_) {
      length_ = (length_ << 8) | v;
    }
    ++header_pos_;
    // Until the second byte has been read, header_len_ still belongs to the previous frame. Mask
    // key bytes are only counted. With an empty payload, payload_left_ stays 0 and the next byte
    // starts a new header.
    if (header_pos_ >= 2 && header_pos_ == header_len_) {
      payload_left_ = length_;
      header_pos_ = 0;
    }
  }

  bool in_frames_ = false;
  std::size_t head_matched_ = 0;
  unsigned header_pos_ = 0;
  unsigned header_len_ = 0;
  unsigned length_bytes_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t payload_left_ = 0;
};

// The connection under Beast: reads pass through the scanner, everything else goes straight on.
class TextAsBinaryConn final : public ForwardingConn {
 public:
  explicit TextAsBinaryConn(ConnPtr inner) : ForwardingConn(std::move(inner)) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    auto n = co_await inner()->Read(buf);
    // Only the bytes that arrived are scanned, in place, so Beast sees the changed opcodes.
    if (n) scanner_.Scan(buf.first(*n));
    co_return n;
  }

 private:
  TextFrameScanner scanner_;
};

// The base and ws_ share one strand, and the handshakes are sent through onStrand, so that
// operations on ws_, which is not thread-safe, do not overlap on different threads. The base holds
// the plain connection; only ws_ reads through the scanner.
class WebSocketConn final : public LayeredConn {
 public:
  WebSocketConn(ConnPtr conn, boost::beast::role_type role, Strand strand)
      : LayeredConn(conn, strand), ws_(ConnAsyncStream(std::make_shared<TextAsBinaryConn>(conn), strand)) {
    // The client's messages are text frames, the server's binary ones, as the tunnel's peers
    // send them.
    ws_.text(role == boost::beast::role_type::client);
    // Without this Beast may split a message into several frames; this way each write leaves as
    // one frame.
    ws_.auto_fragment(false);
    // Zero lifts Beast's limit on message size, which would otherwise fail the read of a larger
    // message.
    ws_.read_message_max(0);
  }

  asio::awaitable<Result<void>> Handshake(std::string host, std::string path) {
    auto op = doHandshake(std::move(host), std::move(path));
    co_return co_await onStrand(std::move(op));
  }
  asio::awaitable<Result<void>> Accept(std::string path) {
    auto op = doAccept(std::move(path));
    co_return co_await onStrand(std::move(op));
  }

 private:
  asio::awaitable<Result<void>> doHandshake(std::string host, std::string path) {
    std::string origin = "http://" + host;
    // Beast keeps the decorator and calls it while building the request, so it must be set before
    // the handshake and holds its own copy of origin.
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      req.set(http::field::origin, origin);
      req.erase(http::field::user_agent);
    }));
    auto [ec] = co_await ws_.async_handshake(host, path, kUseTuple);
    if (ec) co_return Fail(toError(ec));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> doAccept(std::string path) {
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    // Read through ws_.next_layer(), so that the scanner sees the end of the request head;
    // otherwise it would still be looking for it when frames arrive.
    auto [rec, rn] = co_await http::async_read(ws_.next_layer(), buffer, req, kUseTuple);
    if (rec) co_return Fail(toError(rec));
    // The target is compared whole, so a query string after the right path is refused as well.
    if (req.target() != path || !websocket::is_upgrade(req)) {
      http::response<http::string_body> res(http::status::not_found, req.version());
      res.set(http::field::content_type, "text/plain");
      res.body() = "404 page not found\n";
      // Sets Content-Length from the body, here 19, so the body must be filled in before.
      res.prepare_payload();
      (void)co_await http::async_write(ws_.next_layer(), res, kUseTuple);
      (void)inner()->Close();
      co_return Fail("websocket: unexpected request " + std::string(req.method_string()) + " " +
                     std::string(req.target()));
    }
    // Takes the request already parsed above, so Beast only has to answer it and does not read a
    // head again.
    auto [ec] = co_await ws_.async_accept(req, kUseTuple);
    if (ec) co_return Fail(toError(ec));
    co_return Result<void>{};
  }

  // Message boundaries are lost here: a 10-byte message read with a 4-byte buffer takes at least
  // three calls.
  asio::awaitable<Result<std::size_t>> readOnStrand(std::span<std::byte> buf) override {
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
      if (ec) co_return Fail(toError(ec));
      // Empty frames carry nothing for the byte stream.
      if (n > 0) co_return n;
    }
  }

  asio::awaitable<Result<std::size_t>> writeOnStrand(std::span<const std::byte> buf) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (ec) co_return Fail(toError(ec));
    co_return n;
  }

  Error toError(const boost::system::error_code& ec) const {
    // A close frame, a bare disconnect and a disconnect before any request all become the ordinary
    // end of the stream. The handshakes use this mapping too.
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == http::error::end_of_stream) {
      return EndOfStream();
    }
    // The transport's own error is preferred, but only if its code matches ec, so that an earlier,
    // unrelated failure is not reported instead.
    if (auto last = ws_.next_layer().LastError(); last && boost::system::error_code(last->Code()) == ec) return *last;
    return Error(ec);
  }

  websocket::stream<ConnAsyncStream> ws_;
};

}  // namespace

asio::awaitable<Result<ConnPtr>> NewWebSocketClientConn(ConnPtr conn, std::string host, std::string path) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto ws = std::make_shared<WebSocketConn>(std::move(conn), boost::beast::role_type::client, strand);
  if (auto h = co_await ws->Handshake(std::move(host), std::move(path)); !h) co_return Fail(h.error());
  co_return ws;
}

asio::awaitable<Result<ConnPtr>> AcceptWebSocketConn(ConnPtr conn, std::string path) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto ws = std::make_shared<WebSocketConn>(std::move(conn), boost::beast::role_type::server, strand);
  if (auto a = co_await ws->Accept(std::move(path)); !a) co_return Fail(a.error());
  co_return ws;
}

}  // namespace kyr::engine::net

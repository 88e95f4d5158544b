/*
 * Sends raw bytes and reads answers back through one buffer that outlives each call. Receive feeds
 * that buffer to a Beast parser and leaves what follows the response in place, so the next
 * Receive, ReadRaw or ReadToEnd starts with those bytes before it reads from the connection.
 */
#include "support/http_test_client.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>

namespace kyr::test {

namespace bhttp = boost::beast::http;

asio::awaitable<Result<void>> HttpTestClient::Send(std::string_view raw) {
  auto r = co_await conn_->Write(std::as_bytes(std::span(raw.data(), raw.size())));
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<HttpTestResponse>> HttpTestClient::Receive(bool head_only) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  // With skip set, the response is complete after its header, even when a Content-Length announces
  // a body. It must be set before parsing starts.
  parser.skip(head_only);
  for (;;) {
    if (buf_.size() > 0) {
      boost::beast::error_code ec;
      std::size_t used = parser.put(buf_.data(), ec);
      buf_.consume(used);
      if (!ec && parser.is_done()) break;
      // need_more only means the buffered bytes end in mid-element; they stay in the buffer and
      // another read adds to them.
      if (ec && ec != bhttp::error::need_more) co_return Fail("bad response: " + ec.message());
      if (!ec && used > 0) continue;
    }
    auto space = buf_.prepare(16384);
    auto n = co_await conn_->Read(std::span(static_cast<std::byte*>(space.data()), space.size()));
    if (!n) {
      // A body with neither chunking nor a Content-Length ends when the server closes. In other
      // cases an end of stream here means a truncated or absent response and is returned as the
      // error.
      if (engine::IsEndOfStream(n.error()) && parser.is_header_done() && !parser.chunked() &&
          !parser.content_length()) {
        boost::beast::error_code ec;
        parser.put_eof(ec);
        if (!ec) break;
      }
      co_return std::unexpected(n.error());
    }
    buf_.commit(*n);
  }
  HttpTestResponse out;
  auto msg = parser.release();
  out.status = msg.result_int();
  out.chunked = msg.chunked();
  out.keep_alive = msg.keep_alive();
  for (const auto& f : msg) out.fields.insert(f.name_string(), f.value());
  out.body = std::move(msg.body());
  co_return out;
}

asio::awaitable<Result<std::string>> HttpTestClient::ReadRaw(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    if (buf_.size() > 0) {
      // With 8 bytes buffered and 5 wanted, 5 are taken and 3 stay for the next call.
      std::size_t take = std::min(n - out.size(), buf_.size());
      out.append(static_cast<const char*>(buf_.data().data()), take);
      buf_.consume(take);
      continue;
    }
    auto space = buf_.prepare(16384);
    auto r = co_await conn_->Read(std::span(static_cast<std::byte*>(space.data()), space.size()));
    if (!r) co_return std::unexpected(r.error());
    buf_.commit(*r);
  }
  co_return out;
}

asio::awaitable<std::string> HttpTestClient::ReadToEnd() {
  std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
  buf_.consume(buf_.size());
  std::byte chunk[16384];
  for (;;) {
    auto r = co_await conn_->Read(chunk);
    // Any read error ends the loop, not just the end of the stream, and what has arrived so far is
    // returned.
    if (!r) co_return out;
    out.append(reinterpret_cast<const char*>(chunk), *r);
  }
}

}  // namespace kyr::test

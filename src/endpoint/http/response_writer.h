// The response side of the handler interface.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <span>
#include <string_view>

#include "common/asio.h"
#include "common/result.h"
#include "engine/io/stream.h"

namespace kyr::endpoint::http {

namespace bhttp = boost::beast::http;

// What a handler answers through. The header goes out with the first body bytes that leave
// the server's buffer, at Flush, at Hijack, or when the handler returns, whichever is first;
// until then Header() and WriteHeader may still change it. A handler that returns without
// writing anything answers 200 with an empty body.
//
// Middlewares wrap a writer by deriving from WrappedResponseWriter and overriding what they
// change (count bytes, compress, add headers). One request uses its writer from one coroutine
// at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response header fields; changes after the header was sent have no effect.
  virtual bhttp::fields& Header() = 0;
  // Sets the status code; the first call wins.
  virtual void WriteHeader(unsigned status) = 0;
  // Writes all of `data` to the body, sending the header first (status 200 unless set).
  // Without a Content-Length set by the handler, a body that fits the server's buffer gets
  // one computed; a longer one is sent chunked.
  virtual asio::awaitable<Result<void>> Write(std::span<const std::byte> data) = 0;
  // Sends the header and every buffered byte to the client now (streamed responses).
  virtual asio::awaitable<Result<void>> Flush() = 0;
  // Takes the connection over for a protocol upgrade: a status already set and the header are
  // sent first, then the server stops reading and writing the connection and leaves it to the
  // caller, who closes it. Bytes the client already sent after the request come first from
  // the returned connection. Writers without a connection of their own refuse.
  virtual asio::awaitable<Result<engine::ConnPtr>> Hijack() {
    co_return Fail("http.Hijacker interface is not supported");
  }

  asio::awaitable<Result<void>> WriteString(std::string_view text) {
    return Write(std::as_bytes(std::span(text.data(), text.size())));
  }
};

// Forwards everything to the wrapped writer; middlewares override the parts they change.
class WrappedResponseWriter : public ResponseWriter {
 public:
  explicit WrappedResponseWriter(ResponseWriter& inner) : inner_(inner) {}

  bhttp::fields& Header() override { return inner_.Header(); }
  void WriteHeader(unsigned status) override { inner_.WriteHeader(status); }
  asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override {
    return inner_.Write(data);
  }
  asio::awaitable<Result<void>> Flush() override { return inner_.Flush(); }
  asio::awaitable<Result<engine::ConnPtr>> Hijack() override { return inner_.Hijack(); }

 protected:
  ResponseWriter& inner() { return inner_; }

 private:
  ResponseWriter& inner_;
};

}  // namespace kyr::endpoint::http

/*
 * Runs the gzip middleware inside a real request and response exchange and checks when it
 * compresses and when it passes the body through. The parameterized test sends one request per
 * case, with a handler that writes a generated body in pieces, then unpacks the answer and
 * compares it with that body. A separate test covers a flush that comes before the size threshold
 * is reached.
 */
#include "endpoint/http/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/http_server_fixture.h"

namespace kyr::endpoint::http {
namespace {

std::string Gunzip(const std::string& data) {
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes it accept a gzip wrapper alone, so a raw or
  // zlib-wrapped stream fails here.
  inflateInit2(&z, 15 + 16);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buf[4096];
  int rc;
  // Each pass drains up to 4096 bytes of output. Truncated input ends the loop as well: inflate
  // returns Z_BUF_ERROR once it can make no progress, and the result is then "<corrupt>" instead
  // of a partial text that might be mistaken for the body.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<corrupt>";
}

std::string Body(std::size_t n) {
  std::string s;
  // Numbered lines compress well, yet each differs from the next, so lost or reordered pieces
  // change the text. The loop may overshoot, and resize then cuts the last line to get exactly n
  // bytes.
  for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + "\n";
  s.resize(n);
  return s;
}

struct GzipCase {
  const char* name;
  std::string accept;  // empty: no Accept-Encoding header
  std::size_t size;
  std::string method = "GET";
  std::string preset_encoding;
  bool compressed;
};

class GzipTest : public ServerFixture, public ::testing::WithParamInterface<GzipCase> {};

TEST_P(GzipTest, CompressesOnlyWhenWorthIt) {
  const auto& c = GetParam();
  std::string body = Body(c.size);
  auto client = Connect(Chain(HandlerFunc([&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
                                if (!c.preset_encoding.empty())
                                  w.Header().set(bhttp::field::content_encoding, c.preset_encoding);
                                // An unusual success status shows that the middleware passes the
                                // handler's status on, whether it compresses or not.
                                w.WriteHeader(201);
                                // Small pieces: the decision must wait for the threshold.
                                for (std::size_t at = 0; at < body.size(); at += 100)
                                  co_await w.WriteString(std::string_view(body).substr(at, 100));
                              }),
                              {GzipMiddleware()}));
  Run([&]() -> asio::awaitable<void> {
    std::string req = c.method + " / HTTP/1.1\r\nHost: x\r\n";
    if (!c.accept.empty()) req += "Accept-Encoding: " + c.accept + "\r\n";
    EXPECT_TRUE(co_await client.Send(req + "\r\n"));
    // A HEAD answer has no body, so the client must be told not to wait for one.
    auto r = co_await client.Receive(c.method == "HEAD");
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 201u);
    // Expected in the uncompressed cases too, since a cache must know that the answer depends on
    // the request's Accept-Encoding.
    EXPECT_EQ(r->Field("Vary"), "Accept-Encoding");
    if (c.compressed) {
      EXPECT_EQ(r->Field("Content-Encoding"), "gzip");
      EXPECT_LT(r->body.size(), body.size());
      EXPECT_EQ(Gunzip(r->body), body);
    } else {
      EXPECT_EQ(r->Field("Content-Encoding"), c.preset_encoding);
      if (c.method != "HEAD") {
        EXPECT_EQ(r->body, body);
      }
    }
  }());
}

// 1400 and 1399 bytes pin the threshold from both sides: the first size is compressed, the second
// is not. The other uncompressed cases use 5000 bytes, so size cannot be what stops them.
INSTANTIATE_TEST_SUITE_P(
    Cases, GzipTest,
    ::testing::Values(GzipCase{"AtThreshold", "gzip", 1400, "GET", "", true},
                      GzipCase{"LargeStreamed", "deflate, gzip;q=0.5", 200000, "GET", "", true},
                      GzipCase{"BelowThreshold", "gzip", 1399, "GET", "", false},
                      GzipCase{"NotAccepted", "", 5000, "GET", "", false},
                      GzipCase{"RefusedByWeight", "gzip;q=0", 5000, "GET", "", false},
                      GzipCase{"AlreadyEncoded", "gzip", 5000, "GET", "br", false},
                      GzipCase{"Head", "gzip", 5000, "HEAD", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A flush forces the choice while 8 bytes are written, too few to compress. The headers are then
// gone, so the 3000 bytes that follow must stay plain even though they pass the threshold.
TEST_F(ServerFixture, GzipFlushKeepsStreamedResponsesMoving) {
  auto client = Connect(Gzip(HandlerFunc([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.WriteString("event 1\n");
    EXPECT_TRUE(co_await w.Flush());  // before the threshold: sent as it is, at once
    co_await w.WriteString(std::string(3000, 'x'));
  })));
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"));
    auto r = co_await client.Receive();
    EXPECT_EQ(r->Field("Content-Encoding"), "");
    EXPECT_EQ(r->body, "event 1\n" + std::string(3000, 'x'));
  }());
}

}  // namespace
}  // namespace kyr::endpoint::http

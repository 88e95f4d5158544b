// Fuzz target: one server connection fed arbitrary bytes by its client must end (at the end of
// input, with an error answer or a close) without crashing, hanging or buffering without bound,
// whatever the handler does with the body.
#include <cstdint>
#include <cstdlib>

#include "endpoint/http/server_connection.h"
#include "support/fuzz_conn.h"

namespace {

using namespace kyr;
using namespace kyr::endpoint::http;

// What the handler does depends on the path, so the fuzzer reaches every way a body is taken:
// read in small pieces, skipped by the server, or left behind by a hijack.
asio::awaitable<void> Serve(Request& req, ResponseWriter& w) {
  auto path = req.Path();
  if (path.starts_with("/r")) {
    std::byte buf[13];
    for (;;) {
      auto n = co_await req.body->Read(buf);
      if (!n || *n == 0) break;
    }
    co_await WriteResponse(w, "read");
  } else if (path.starts_with("/f")) {
    (void)co_await w.WriteString(std::string(5000, 'f'));
    (void)co_await w.Flush();
  } else if (path.starts_with("/h")) {
    w.WriteHeader(101);
    auto conn = co_await w.Hijack();
    if (!conn) co_return;
    std::byte buf[64];
    (void)co_await (*conn)->Read(buf);
    (void)(*conn)->Close();
  } else {
    w.WriteHeader(204);
  }
}

asio::awaitable<void> ServeOne(engine::ConnPtr conn, HandlerPtr handler, ServerOptions options) {
  ServerConnection connection(co_await asio::this_coro::executor, handler, options, std::move(conn));
  co_await connection.Run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const HandlerPtr handler = HandlerFunc(Serve);
  // Small limits, so that inputs of a few KiB reach every limit.
  ServerOptions options;
  options.max_request_line = 512;
  options.max_header_bytes = 2048;
  asio::io_context ioc;
  auto conn = std::make_shared<test::FuzzConn>(std::span(data + 1, size - 1), std::size_t(1) + data[0] * 17);
  asio::co_spawn(ioc, ServeOne(conn, handler, options), asio::detached);
  ioc.run_for(std::chrono::seconds(5));
  // Input that ends must end the connection: anything still running is a hang.
  if (!ioc.stopped()) std::abort();
  return 0;
}

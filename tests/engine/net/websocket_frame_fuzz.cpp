// Fuzz target: the server side of the WebSocket transport, after a valid upgrade request, fed
// arbitrary frames must give their payloads or an error, never crash or hang. The first input
// byte picks the read sizes, the second whether the upgrade request is given or fuzzed too.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/net/websocket_conn.h"
#include "support/fuzz_conn.h"

namespace {

using namespace kyr;

constexpr std::string_view kUpgrade =
    "GET /~!vesk HTTP/1.1\r\nHost: server.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

asio::awaitable<void> ReadAll(engine::ConnPtr conn) {
  auto ws = co_await engine::net::AcceptWebSocketConn(std::move(conn), std::string(engine::net::kWebSocketPath));
  if (!ws) co_return;
  std::byte buf[97];
  for (;;) {
    auto n = co_await (*ws)->Read(buf);
    if (!n) break;
  }
  (void)(*ws)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::vector<std::uint8_t> input;
  if (data[1] & 1) input.assign(kUpgrade.begin(), kUpgrade.end());
  input.insert(input.end(), data + 2, data + size);
  asio::io_context ioc;
  auto conn = std::make_shared<test::FuzzConn>(input, std::size_t(1) + data[0] * 17);
  asio::co_spawn(ioc, ReadAll(conn), asio::detached);
  ioc.run_for(std::chrono::seconds(5));
  if (!ioc.stopped()) std::abort();
  return 0;
}

// Fuzz targets: the answers of a SOCKS5 server (PROXY_FUZZ_SOCKS5) or of an HTTP CONNECT proxy,
// Basic or NTLM (PROXY_FUZZ_HTTP), must end the dial with a connection or an error, never crash,
// hang or buffer without bound. The first input byte picks the read sizes and the variant.
#include <cstdint>
#include <cstdlib>

#include "engine/net/http_connect.h"
#include "engine/net/socks5.h"
#include "support/fuzz_conn.h"

namespace {

using namespace kyr;
using namespace kyr::engine::net;

asio::awaitable<void> Dial(engine::ConnPtr conn, std::uint8_t variant) {
  DialCtx ctx;
  if (variant & 1) ctx.metas[std::string(kProxyAuthKey)] = std::optional<ProxyAuth>(ProxyAuth{"CORP\\alice", "secret"});
  // Targets of every address type the SOCKS5 request encodes.
  static const char* kTargets[] = {"server.example:7000", "10.0.0.1:80", "[2001:db8::1]:443"};
  std::string target = kTargets[(variant >> 2) % 3];
#if defined(PROXY_FUZZ_SOCKS5)
  auto r = co_await Socks5ProxyHook(ctx, conn, target);
#else
  auto r = (variant & 2) ? co_await NtlmProxyHook(ctx, conn, target) : co_await HttpProxyHook(ctx, conn, target);
#endif
  if (r) {
    // What the proxy sent past its answer belongs to the tunnel.
    std::byte buf[64];
    (void)co_await (*r)->Read(buf);
    (void)(*r)->Close();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  asio::io_context ioc;
  auto conn = std::make_shared<test::FuzzConn>(std::span(data + 1, size - 1), std::size_t(1) + (data[0] >> 4) * 97);
  asio::co_spawn(ioc, Dial(conn, data[0]), asio::detached);
  ioc.run_for(std::chrono::seconds(5));
  if (!ioc.stopped()) std::abort();
  return 0;
}

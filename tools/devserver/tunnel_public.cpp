/*
 * Bridges one public user to the client that published the proxy. ServePublicConn fills a
 * StartWorkConn from the user's two addresses, sends it on a connection got from the control
 * session, wraps that connection in the proxy's layers and joins it to the user. Each early exit
 * closes the user first.
 */
#include "devserver/tunnel_public.h"

#include <charconv>

#include "devserver/tunnel_control.h"
#include "engine/crypto/encryption.h"
#include "engine/io/compression.h"
#include "engine/io/join.h"
#include "engine/msg/msg_io.h"

namespace kyr::devserver {
namespace {

namespace msg = engine::msg;

// "1.2.3.4:80" or "[::1]:80" into host and port.
std::pair<std::string, std::uint16_t> splitHostPort(const std::string& address) {
  // The last colon is the separator, so "[::1]:80" splits into "[::1]" and 80, and the brackets
  // then come off. Without a colon the whole text is the host and the port is 0.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return {address, 0};
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  // The port stays 0 when the text after the colon is not a number or does not fit 16 bits.
  std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
  return {host, port};
}

// A pooled connection may have died while idle; a few tries find a live one.
constexpr int kStartAttempts = 3;

}  // namespace

asio::awaitable<void> ServePublicConn(std::shared_ptr<ControlSession> control, msg::NewProxy proxy,
                                      engine::ConnPtr user) {
  msg::StartWorkConn start;
  start.ProxyName = proxy.ProxyName;
  std::tie(start.SrcAddr, start.SrcPort) = splitHostPort(user->RemoteAddr().address);
  std::tie(start.DstAddr, start.DstPort) = splitHostPort(user->LocalAddr().address);

  const msg::Message start_frame = start;
  engine::ConnPtr work;
  std::string failure = "no work connection";
  // A failed write moves on to another connection; a failed GetWorkConn ends the loop at once.
  for (int attempt = 0; attempt < kStartAttempts && !work; ++attempt) {
    auto got = co_await ControlSession::GetWorkConn(control);
    if (!got) {
      failure = got.error().Text();
      break;
    }
    if (auto w = co_await msg::WriteMsg(**got, start_frame); !w) {
      failure = w.error().Text();
      (void)(*got)->Close();
      continue;
    }
    work = *got;
  }
  if (!work) {
    control->Log("proxy [" + proxy.ProxyName + "]: " + failure);
    (void)user->Close();
    co_return;
  }

  // The same layering as the client's: encryption of the wire, compression inside it.
  engine::StreamPtr payload = work;
  if (proxy.UseEncryption) {
    auto enc = engine::crypto::WithEncryption(payload, control->Token());
    if (!enc) {
      (void)work->Close();
      (void)user->Close();
      co_return;
    }
    payload = *enc;
  }
  if (proxy.UseCompression) payload = engine::WithCompression(payload);
  co_await engine::Join(user, payload);
}

}  // namespace kyr::devserver

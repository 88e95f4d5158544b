/*
 * Picks the proxy for a public HTTP connection by reading its first request head and looking up
 * the Host value in the hub. The bytes read are put back in front of the connection before the
 * handover, so the serving side sees the request whole. A failed read or an overlong head closes
 * the connection without a reply, while an unserved host gets a 404.
 */
#include "devserver/tunnel_vhost.h"

#include <algorithm>
#include <cctype>

#include "devserver/tunnel_control.h"
#include "devserver/tunnel_hub.h"
#include "devserver/tunnel_public.h"
#include "engine/net/conn_util.h"

namespace kyr::devserver {
namespace {

constexpr std::size_t kMaxHead = 16 * 1024;
// One deadline covers the whole head, not each read, so sending a byte at a time does not extend
// it.
constexpr auto kHeadTimeout = std::chrono::seconds(10);

// The value of the first Host header of a request head, empty when there is none.
std::string hostOf(const std::string& head) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2;
    std::size_t end = head.find("\r\n", start);
    // An empty line ends the headers, so body bytes are never searched.
    if (end == std::string::npos || end == start) break;
    std::string line = head.substr(start, end - start);
    if (line.size() > 5) {
      std::string name = line.substr(0, 5);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name == "host:") {
        auto value = line.substr(5);
        auto first = value.find_first_not_of(" \t");
        auto last = value.find_last_not_of(" \t");
        // "HOST:  a.test:80 " gives "a.test:80": the blanks around the value go, the port stays.
        return first == std::string::npos ? "" : value.substr(first, last - first + 1);
      }
    }
    pos = end;
  }
  return "";
}

asio::awaitable<void> answerNotFound(engine::ConnPtr user, std::string host) {
  std::string body = "no proxy serves host " + host + "\n";
  std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)co_await engine::net::WriteAll(*user, reply);
  (void)user->Close();
}

}  // namespace

asio::awaitable<void> ServeVhostConn(std::shared_ptr<TunnelHub> hub, engine::ConnPtr user) {
  (void)user->SetReadDeadline(std::chrono::steady_clock::now() + kHeadTimeout);
  std::string head;
  std::array<std::byte, 4096> buf;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Checked before each read, so a head of exactly 16384 bytes gets one more and can reach
    // 20480.
    if (head.size() > kMaxHead) {
      (void)user->Close();
      co_return;
    }
    auto n = co_await user->Read(buf);
    if (!n) {
      (void)user->Close();
      co_return;
    }
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)user->SetReadDeadline(engine::kNoDeadline);

  std::string host = hostOf(head);
  auto route = hub->FindHttpRoute(host);
  // The route holds its control weakly; one whose control is gone is answered like an unknown
  // host.
  auto control = route ? route->control.lock() : nullptr;
  if (!control) {
    co_await answerNotFound(std::move(user), std::move(host));
    co_return;
  }
  // The client's service reads the request from its first byte.
  auto replayed = engine::net::WithPendingBytes(std::move(user), std::move(head));
  co_await ServePublicConn(std::move(control), std::move(route->proxy), std::move(replayed));
}

}  // namespace kyr::devserver

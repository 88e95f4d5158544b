#include "agent/client_listener.h"

#include <fcntl.h>
#include <openssl/ssl.h>

#include <charconv>
#include <mutex>
#include <optional>

#include "agent/api_certificate.h"
#include "agent/client_listener_state.h"
#include "bridge/listener.h"

namespace kyr::agent {
namespace {

constexpr std::string_view kHttp11 = "http/1.1";
constexpr const char* kDefaultAddress = "127.0.0.1:0";

// The API speaks HTTP/1.1 only: that is chosen when offered; a client that offers only other
// protocols gets no ALPN answer and may still speak HTTP/1.1.
int chooseHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void*) {
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i++];
    if (i + n > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i), n) == kHttp11) {
      *out = in + i;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

Result<endpoint::certs::TLSServerConfigPtr> tlsConfig() {
  auto cert = GenX509KeyPair();
  if (!cert) return Fail(cert.error());
  auto config = endpoint::certs::NewStaticTLSConfig(*cert);
  if (!config) return Fail(config.error());
  SSL_CTX_set_alpn_select_cb((*config)->Context()->native_handle(), chooseHttp11, nullptr);
  return config;
}

// Host and port of an address text, split at the first colon; an IPv6 host comes in
// brackets, which are dropped. A port that is not a number reads as 0.
Result<std::pair<std::string, int>> splitHostPort(std::string_view text) {
  std::size_t host_end = 0;
  if (text.starts_with('[')) host_end = text.find(']');
  std::size_t colon = host_end == std::string_view::npos ? host_end : text.find(':', host_end);
  if (colon == std::string_view::npos) return Fail("local address listener parse failed");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string_view port_text = text.substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size()) port = 0;
  return std::pair{std::string(host), port};
}

struct ProcessListener {
  std::mutex mu;
  bool done = false;  // the once-flag: set by the first call whatever its outcome
  std::shared_ptr<CustomListener> listener;
  std::optional<Error> error;  // of a failed first call
};

ProcessListener& processListener() {
  static ProcessListener p;
  return p;
}

}  // namespace

const std::string& CustomListener::GivenLocalAddress() const { return state_->given; }

Result<std::pair<std::string, int>> CustomListener::LocalAddress() const {
  if (!state_ || state_->fd < 0) return Fail("local address listener parse failed");
  return splitHostPort(bridge::EndpointText(state_->local));
}

Result<std::shared_ptr<CustomListener>> NewCustomListener(const std::string& address) {
  auto tls = tlsConfig();
  if (!tls) return Fail(tls.error());
  auto state = std::make_shared<ClientListenerState>();
  state->given = address.empty() ? kDefaultAddress : address;
  state->tls = std::move(*tls);

  // Bound here, so the address is known before the server runs; the server adopts the socket.
  asio::io_context binder;
  auto acceptor = bridge::ListenTCP(binder.get_executor(), state->given);
  if (!acceptor) return Fail(acceptor.error());
  state->local = acceptor->local_endpoint();
  state->fd = acceptor->release();
  return std::make_shared<CustomListener>(std::move(state));
}

Result<void> InitClientListener(const std::string& address) {
  auto& p = processListener();
  std::lock_guard lock(p.mu);
  if (p.done) {
    // A failed first call is not retried; its error stands rather than a success with no listener.
    if (p.error) return Fail(*p.error);
    return {};
  }
  p.done = true;
  auto listener = NewCustomListener(address);
  if (!listener) {
    p.error = listener.error();
    return Fail(listener.error());
  }
  p.listener = std::move(*listener);
  return {};
}

std::shared_ptr<CustomListener> ProcessClientListener() {
  auto& p = processListener();
  std::lock_guard lock(p.mu);
  return p.listener;
}

}  // namespace kyr::agent

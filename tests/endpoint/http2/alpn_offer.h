// A files-mode TLS configuration that also offers "h2" and "http/1.1" by ALPN, as the ACME
// configuration does, for the HTTP/2 tests and benchmark (no test framework in here).
#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/asio.h"
#include "endpoint/certs/client_hello.h"
#include "endpoint/certs/tls_server_config.h"

namespace kyr::endpoint::http2::test {

// What is offered, in order of preference.
inline std::string ChooseProtocol(const std::vector<std::string>& offered) {
  for (const char* p : {"h2", "http/1.1"}) {
    for (const auto& o : offered) {
      if (o == p) return p;
    }
  }
  return "";
}

inline int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                      unsigned int inlen, void*) {
  std::vector<std::pair<std::string, const unsigned char*>> offered;
  for (unsigned i = 0; i < inlen && i + 1 + in[i] <= inlen; i += 1 + in[i])
    offered.emplace_back(std::string(reinterpret_cast<const char*>(in + i + 1), in[i]), in + i);
  std::vector<std::string> names;
  for (const auto& [name, _] : offered) names.push_back(name);
  std::string chosen = ChooseProtocol(names);
  for (const auto& [name, at] : offered) {
    if (!chosen.empty() && name == chosen) {
      *out = at + 1;
      *outlen = *at;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

inline void OfferHttp2(const certs::TLSServerConfigPtr& config) {
  SSL_CTX_set_alpn_select_cb(config->Context()->native_handle(), SelectAlpn, nullptr);
}

// Runs the handshake and tells the protocol agreed: the files-mode configuration does not say
// which, so the offer in the ClientHello tells, as the ACME configuration reads it.
inline asio::awaitable<std::optional<certs::AcceptedConn>> AcceptWithProtocol(const certs::TLSServerConfigPtr& config,
                                                                            engine::ConnPtr conn) {
  auto peeked = co_await certs::PeekClientHello(conn);
  if (!peeked) co_return std::nullopt;
  auto [hello, replay] = std::move(*peeked);
  auto accepted = co_await config->Accept(replay);
  if (!accepted) co_return std::nullopt;
  accepted->protocol = ChooseProtocol(hello.protocols);
  co_return std::move(*accepted);
}

}  // namespace kyr::endpoint::http2::test

/*
 * Builds a TLS server context from PEM text and runs server handshakes with it, reporting failures
 * as Results with a prefix that names the step.
 */
#include "devserver/tunnel_tls_conn.h"

#include "engine/net/tls_conn.h"

namespace kyr::devserver {

Result<std::shared_ptr<asio::ssl::context>> NewTlsServerContext(const std::string& cert_pem, const std::string& key_pem) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  context->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1,
                       ec);
  // Each step runs only while ec is clear, so the first failure is the one reported. The
  // certificate goes in before the key, so a key that does not match it is refused here.
  if (!ec) context->use_certificate_chain(asio::buffer(cert_pem), ec);
  if (!ec) context->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
  if (ec) return Fail("tls server context: " + ec.message());
  return context;
}

asio::awaitable<Result<engine::ConnPtr>> AcceptTls(engine::ConnPtr conn, std::shared_ptr<asio::ssl::context> context) {
  auto tls = co_await engine::net::AcceptTLSConn(std::move(conn), std::move(context));
  if (!tls) co_return Fail(tls.error().Wrap("tls handshake: "));
  co_return *tls;
}

}  // namespace kyr::devserver

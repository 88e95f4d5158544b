// Both ends of the TLS tests: the agent's listener, which hands every accepted connection to
// the configuration under test on its own threads, and a blocking client that tells what it
// saw of the handshake.
#pragma once

#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "endpoint/certs/tls_server_config.h"
#include "support/tcp_test_server.h"

namespace kyr::endpoint::certs::test {

// Answers a successful handshake with the agreed protocol and a line feed, then closes;
// keeps the error of every failed one.
class AgentListener {
 public:
  AgentListener() {
    server_ = std::make_unique<kyr::test::TcpTestServer>(
        ioc_.get_executor(), [this](engine::ConnPtr conn) { return serve(std::move(conn)); });
    for (auto& t : threads_) t = std::thread([this] { ioc_.run(); });
  }
  ~AgentListener() {
    server_->Stop();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  unsigned short Port() const { return server_->Port(); }
  void Use(TLSServerConfigPtr config) {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  // The errors once there are at least `count` (the client may see a refusal before the
  // server has finished recording it), or what there is after five seconds.
  std::vector<std::string> WaitForErrors(std::size_t count = 1) {
    for (int i = 0; i < 500; ++i) {
      if (auto errors = Errors(); errors.size() >= count) return errors;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Errors();
  }
  void ClearErrors() {
    std::lock_guard lock(mu_);
    errors_.clear();
  }

 private:
  asio::awaitable<void> serve(engine::ConnPtr conn) {
    TLSServerConfigPtr config;
    {
      std::lock_guard lock(mu_);
      config = config_;
    }
    auto accepted = co_await config->Accept(conn);
    if (!accepted) {
      std::lock_guard lock(mu_);
      errors_.push_back(accepted.error().Text());
      co_return;
    }
    std::string line = accepted->protocol + "\n";
    (void)co_await accepted->conn->Write(std::as_bytes(std::span(line)));
    (void)accepted->conn->Close();
  }

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::unique_ptr<kyr::test::TcpTestServer> server_;
  std::thread threads_[2];
  std::mutex mu_;
  TLSServerConfigPtr config_;
  std::vector<std::string> errors_;
};

struct ProbeOptions {
  std::string server_name;             // none when empty
  std::vector<std::string> protocols;  // ALPN offer, none when empty
  std::string ca_file;                 // verify the chain and the name against it when set
};

struct ProbeResult {
  bool ok = false;
  std::string error;
  std::string protocol;  // what the client agreed
  std::string line;      // what the server sent: the protocol it agreed
  std::string serial;    // of the server's certificate, hexadecimal
  std::string issuer;
};

inline ProbeResult Probe(unsigned short port, const ProbeOptions& options) {
  ProbeResult result;
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (!options.ca_file.empty()) {
    ctx.load_verify_file(options.ca_file, ec);
    ctx.set_verify_mode(asio::ssl::verify_peer);
  }
  asio::ssl::stream<asio::ip::tcp::socket> stream(ioc, ctx);
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) {
    result.error = "connect: " + ec.message();
    return result;
  }
  // Never hang a test on a server that does not answer.
  timeval timeout{30, 0};
  ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  SSL* ssl = stream.native_handle();
  if (!options.server_name.empty()) {
    SSL_set_tlsext_host_name(ssl, options.server_name.c_str());
    if (!options.ca_file.empty()) SSL_set1_host(ssl, options.server_name.c_str());
  }
  if (!options.protocols.empty()) {
    std::string wire;
    for (const auto& p : options.protocols) wire += static_cast<char>(p.size()) + p;
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) {
    result.error = "handshake: " + ec.message();
    return result;
  }
  const unsigned char* agreed = nullptr;
  unsigned int agreed_len = 0;
  SSL_get0_alpn_selected(ssl, &agreed, &agreed_len);
  result.protocol.assign(reinterpret_cast<const char*>(agreed), agreed_len);
  if (X509* cert = SSL_get0_peer_certificate(ssl)) {
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char* hex = BN_bn2hex(serial);
    result.serial = hex;
    OPENSSL_free(hex);
    BN_free(serial);
    char* issuer = X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0);
    result.issuer = issuer;
    OPENSSL_free(issuer);
  }
  std::string line;
  asio::read_until(stream, asio::dynamic_buffer(line), '\n', ec);
  if (ec) {
    result.error = "read: " + ec.message();
    return result;
  }
  result.line = line.substr(0, line.find('\n'));
  result.ok = true;
  return result;
}

}  // namespace kyr::endpoint::certs::test

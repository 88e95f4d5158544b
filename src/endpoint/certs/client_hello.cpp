/*
 * Reads the server name and ALPN list out of a ClientHello, either inside a callback or ahead of
 * the real handshake. PeekClientHello feeds what the sniffing half of a shared connection reads
 * into a throwaway SSL until recordHello has run. That callback finds its Peek through the SSL's
 * app data, fills it with ReadClientHello and aborts the handshake. The caller then gets the hello
 * and the replaying half.
 */
#include "endpoint/certs/client_hello.h"

#include <openssl/err.h>

#include <cstddef>
#include <span>

#include "endpoint/certs/openssl_text.h"
#include "engine/io/shared_conn.h"

namespace kyr::endpoint::certs {
namespace {

// A ClientHello is far smaller; a peer that sends more without completing one is not a client.
constexpr std::size_t kMaxHelloBytes = 256 * 1024;

// Reads big-endian length-prefixed pieces of an extension body.
class Cursor {
 public:
  Cursor(const unsigned char* data, std::size_t size) : data_(data, size) {}
  bool Empty() const { return data_.empty(); }
  // Bytes 01 2C with width 2 give 1 << 8 | 44 = 300. Short input returns false and consumes
  // nothing.
  bool ReadLength(std::size_t width, std::size_t& out) {
    if (data_.size() < width) return false;
    out = 0;
    for (std::size_t i = 0; i < width; ++i) out = out << 8 | data_[i];
    data_ = data_.subspan(width);
    return true;
  }
  // A piece preceded by its length of `width` bytes.
  bool ReadPrefixed(std::size_t width, Cursor& out) {
    std::size_t n = 0;
    if (!ReadLength(width, n) || data_.size() < n) return false;
    out = Cursor(data_.data(), n);
    data_ = data_.subspan(n);
    return true;
  }
  std::string Text() const { return std::string(reinterpret_cast<const char*>(data_.data()), data_.size()); }

 private:
  std::span<const unsigned char> data_;
};

std::string serverName(SSL* ssl) {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &size) != 1) return "";
  Cursor ext(data, size), list(nullptr, 0);
  if (!ext.ReadPrefixed(2, list)) return "";
  // A list of 00, 00 06, "a.test" is type 0 and a name of 6 bytes, 9 bytes in all. Entries of
  // other types are stepped over by their length.
  while (!list.Empty()) {
    std::size_t type = 0;
    Cursor name(nullptr, 0);
    if (!list.ReadLength(1, type) || !list.ReadPrefixed(2, name)) return "";
    if (type == TLSEXT_NAMETYPE_host_name) return name.Text();
  }
  return "";
}

std::vector<std::string> protocols(SSL* ssl) {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &size) != 1) {
    return {};
  }
  Cursor ext(data, size), list(nullptr, 0);
  if (!ext.ReadPrefixed(2, list)) return {};
  std::vector<std::string> out;
  while (!list.Empty()) {
    Cursor proto(nullptr, 0);
    // One malformed entry discards the whole list, including the names already read.
    if (!list.ReadPrefixed(1, proto)) return {};
    out.push_back(proto.Text());
  }
  return out;
}

// The peek runs OpenSSL's own parser on the bytes read so far, in a throwaway handshake whose
// callback records the hello and then stops; nothing is ever sent to the client.
struct Peek {
  ClientHello hello;
  bool seen = false;
};

int recordHello(SSL* ssl, int* alert, void*) {
  auto* peek = static_cast<Peek*>(SSL_get_app_data(ssl));
  peek->hello = ReadClientHello(ssl);
  peek->seen = true;
  *alert = SSL_AD_INTERNAL_ERROR;
  // This result makes SSL_do_handshake fail even for a good hello, so PeekClientHello must test
  // `seen` before it asks for the SSL error.
  return SSL_CLIENT_HELLO_ERROR;
}

SSL_CTX* peekContext() {
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_client_hello_cb(c, recordHello, nullptr);
    return c;
  }();
  return ctx;
}

}  // namespace

ClientHello ReadClientHello(SSL* ssl) { return {serverName(ssl), protocols(ssl)}; }

asio::awaitable<Result<std::pair<ClientHello, engine::ConnPtr>>> PeekClientHello(engine::ConnPtr conn) {
  auto [replay, sniffer] = engine::NewSharedConn(std::move(conn));
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(peekContext()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL now owns both BIOs: `in` stays usable as long as `ssl` lives and must not be freed
  // here.
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_accept_state(ssl.get());
  Peek peek;
  SSL_set_app_data(ssl.get(), &peek);

  std::vector<std::byte> buf(4096);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await sniffer->Read(buf);
    if (!n) co_return Fail(n.error().Wrap("tls: no client hello: "));
    total += *n;
    BIO_write(in, buf.data(), static_cast<int>(*n));
    // The queue belongs to the thread, and SSL_get_error consults it: a stale entry would make an
    // incomplete hello look like a failure.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl.get());
    if (peek.seen) break;
    if (SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ) {
      co_return Fail("tls: no client hello: " + OpenSslReason());
    }
    // Tested after the handshake step, so a hello completed by the latest read is still accepted.
    if (total > kMaxHelloBytes) co_return Fail("tls: no client hello: too long");
  }
  ERR_clear_error();
  co_return std::make_pair(std::move(peek.hello), engine::ConnPtr(std::move(replay)));
}

}  // namespace kyr::endpoint::certs

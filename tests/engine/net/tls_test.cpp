/*
 * Runs TLS clients and servers against each other with the certificates from GetTestCerts, over
 * stream pairs in memory and over loopback TCP. The fixture spawns an echo server on one end, then
 * drives a client on the other until the echo is back or an error appears, so a failed handshake
 * shows as a failed round trip. The separate connection tests use both ends of the TLS connection
 * code, with large traffic on two threads and with reads that do not wait. The last tests build
 * configurations without connecting and look at the generated certificate and at loading errors.
 */
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <thread>

#include "engine/io/tcp_conn.h"
#include "engine/net/conn_async_stream.h"
#include "engine/net/tls_config.h"
#include "engine/net/tls_conn.h"
#include "peer_io.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"
#include "test_certs.h"

namespace kyr::engine::net {
namespace {

using test::GetTestCerts;

// Both ends live on one io_context. ServeEcho only queues the server, which makes progress while
// RoundTrip runs that context, so a test calls ServeEcho first and RoundTrip second.
class TlsTest : public ::testing::Test {
 protected:
  // Serves TLS on the server end with `ctx` and echoes what it reads; records its handshake error.
  void ServeEcho(std::shared_ptr<asio::ssl::context> ctx) {
    // The lambda captures nothing and takes what it needs as parameters, which are copied into the
    // coroutine's frame. Captures would belong to the lambda object, and that is gone when
    // ServeEcho returns while the coroutine is still running.
    auto run = [](ConnPtr conn, std::shared_ptr<asio::ssl::context> ctx, std::string* error) -> asio::awaitable<void> {
      asio::ssl::stream<ConnAsyncStream> tls(ConnAsyncStream(conn, co_await asio::this_coro::executor), *ctx);
      auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUseTuple);
      // Closing the connection after a failed handshake lets the client's pending read or write
      // end, rather than wait for an answer that will not come.
      if (ec) {
        *error = ec.message();
        (void)conn->Close();
        co_return;
      }
      // Large enough for the plaintext of one full TLS record, 16384 bytes. A read may give less,
      // so only the first n bytes are echoed.
      std::array<char, 16384> buf;
      for (;;) {
        auto [rec, n] = co_await tls.async_read_some(asio::buffer(buf), kUseTuple);
        if (rec) break;
        auto [wec, m] = co_await asio::async_write(tls, asio::buffer(buf.data(), n), kUseTuple);
        if (wec) break;
      }
      (void)conn->Close();
    };
    asio::co_spawn(ioc_, run(server_, std::move(ctx), &server_error_), asio::detached);
  }

  // Sends `data` through a TLS client on the client end and reads the echo.
  Result<std::string> RoundTrip(std::shared_ptr<const TLSClientConfig> config, std::string data) {
    auto conn = NewTLSClientConn(client_, std::move(config), ioc_.get_executor());
    auto run = [](ConnPtr conn, std::string data) -> asio::awaitable<Result<std::string>> {
      using namespace asio::experimental::awaitable_operators;
      // The reference is to the data parameter in the enclosing coroutine's frame, which stays
      // alive until both the writer and the reader have finished.
      auto writer = [](ConnPtr conn, const std::string& data) -> asio::awaitable<Result<void>> {
        co_return co_await WriteAll(*conn, data);
      };
      auto reader = [](ConnPtr conn, std::size_t size) -> asio::awaitable<Result<std::string>> {
        std::string out(size, '\0');
        // Reads exactly as many bytes as were sent and does not wait for the end of the stream, so
        // the echo server need not close first.
        auto r = co_await ReadFull(*conn, std::as_writable_bytes(std::span(out)));
        if (!r) co_return Fail(r.error());
        co_return out;
      };
      // Reading while writing: a large echo only flows when both directions run at once.
      auto [w, r] = co_await (writer(conn, data) && reader(conn, data.size()));
      // The && operator cancels the other side only on an exception. An error inside a Result
      // counts as a normal completion, so both sides have ended here, and the write's error is
      // reported before the read's.
      if (!w) co_return Fail(w.error());
      co_return r;
    };
    return kyr::test::RunCoroutine(ioc_, run(conn, std::move(data)));
  }

  // Members are built in this order and destroyed in reverse: the context must exist before the
  // pair takes its executor, and it outlives the connections made on it.
  asio::io_context ioc_;
  std::pair<ConnPtr, ConnPtr> pair_ = kyr::test::MakeStreamPair(ioc_.get_executor(), {.capacity = 4096});
  ConnPtr client_ = pair_.first;
  ConnPtr server_ = pair_.second;
  // Stays empty unless the server's handshake fails. It helps explain a failure, since the client
  // may see no more than a closed connection.
  std::string server_error_;
};

TEST_F(TlsTest, ClientVerifiesServerAgainstCaFileAndCarriesData) {
  const auto& certs = GetTestCerts();
  ServeEcho(NewServerTLSConfig(certs.server_crt, certs.server_key, "").value());
  std::string payload(300000, 'x');
  // Neighbouring bytes differ by 7, modulo 256, so a lost or repeated byte shifts the pattern and
  // shows. Index 37, for example, gives 259, which is stored as 3.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  auto echoed = RoundTrip(NewClientTLSConfig("", "", certs.ca, "server.test").value(), payload);
  ASSERT_TRUE(echoed) << echoed.error().Text();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 300000-byte strings.
  EXPECT_TRUE(*echoed == payload);
}

TEST_F(TlsTest, HandshakeFailures) {
  const auto& certs = GetTestCerts();
  struct Case {
    std::string name;
    std::string client_cert, client_key, ca, server_name;
    std::string server_client_ca;
  };
  const Case kCases[] = {
      {"name not in certificate", "", "", certs.ca, "other.test", ""},
      {"address not in certificate", "", "", certs.ca, "127.0.0.2", ""},
      {"issuer not trusted", "", "", certs.other_ca, "server.test", ""},
      {"system roots do not know the test CA", "", "", "", "server.test", ""},
      {"server requires a client certificate", "", "", certs.ca, "server.test", certs.ca},
      {"client certificate from another CA", certs.client_crt, certs.client_key, certs.ca, "server.test",
       certs.other_ca},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case needs fresh streams, because the one before leaves its pair closed or in the
    // middle of a failed handshake.
    std::tie(client_, server_) = kyr::test::MakeStreamPair(ioc_.get_executor());
    ServeEcho(NewServerTLSConfig(certs.server_crt, certs.server_key, c.server_client_ca).value());
    auto config = NewClientTLSConfig(c.client_cert, c.client_key, c.ca, c.server_name);
    // The configuration itself has to load, so that the failure expected below comes from the
    // connection and not from a bad file.
    ASSERT_TRUE(config) << config.error().Text();
    auto echoed = RoundTrip(*config, "ping");
    // The whole round trip is checked, not just the handshake: in TLS 1.3 a client can finish its
    // side before the server rejects its certificate, and then learns of it only on a later read.
    EXPECT_FALSE(echoed);
  }
}

TEST_F(TlsTest, PresentsClientCertificateAndReachesServerByAddress) {
  const auto& certs = GetTestCerts();
  ServeEcho(NewServerTLSConfig(certs.server_crt, certs.server_key, certs.ca).value());
  auto echoed = RoundTrip(NewClientTLSConfig(certs.client_crt, certs.client_key, certs.ca, "127.0.0.1").value(), "ping");
  ASSERT_TRUE(echoed) << echoed.error().Text() << " / server: " << server_error_;
  EXPECT_EQ(*echoed, "ping");
}

// Our own server end against our client, with reads and writes of each end running on two
// threads at once, plain and gathered writes, and records split across reads at every size the
// writes happen to give.
TEST(TlsConn, BothEndsCarryMegabytesBothWaysOnTwoThreads) {
  asio::io_context ioc;
  // Without the guard the second thread's run() could find no work and return before the first
  // coroutine is spawned, leaving a single thread.
  auto guard = asio::make_work_guard(ioc);
  std::thread second_thread([&ioc] { ioc.run(); });
  const auto& certs = GetTestCerts();
  auto [client_end, server_end] = kyr::test::MakeStreamPair(ioc.get_executor(), {.capacity = 100000});
  // Echoes `size` bytes, then closes: the client's next read sees the end of the stream.
  auto echo = [](ConnPtr conn, std::shared_ptr<asio::ssl::context> ctx, std::size_t size) -> asio::awaitable<void> {
    auto tls = co_await AcceptTLSConn(conn, std::move(ctx));
    CO_ASSERT_TRUE(tls);
    std::vector<std::byte> buf(50000);
    // Counts bytes, not reads, because the chunks read need not match the client's writes.
    for (std::size_t echoed = 0; echoed < size;) {
      auto n = co_await (*tls)->Read(buf);
      if (!n) break;
      if (!co_await (*tls)->Write(std::span(buf).first(*n))) break;
      echoed += *n;
    }
    (void)(*tls)->Close();
  };
  // Sized before the server is spawned, since the echo needs the length. The contents can be
  // filled in afterwards because only the size is passed to it.
  std::string payload(4 << 20, '\0');
  asio::co_spawn(ioc,
                 echo(server_end, NewServerTLSConfig(certs.server_crt, certs.server_key, "").value(), payload.size()),
                 asio::detached);

  // The product alone repeats every 256 bytes and would hide blocks that changed places. The
  // shifted term changes every 512 bytes: index 0 gives 0, while index 512 gives 0 from the
  // product's low byte and 1 after the XOR.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) ^ (i >> 9));
  auto conn = NewTLSClientConn(client_end, NewClientTLSConfig("", "", certs.ca, "server.test").value(),
                               ioc.get_executor());
  auto run = [](ConnPtr conn, std::string payload) -> asio::awaitable<Result<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto writer = [](ConnPtr conn, std::string data) -> asio::awaitable<Result<void>> {
      // These sizes lie around the 16384-byte limit of a TLS record: 16385 needs at least two
      // records and 70000 at least five. With six sizes and alternating calls, 1, 16384 and 70000
      // go through Write, the others through WriteGather.
      std::size_t sizes[] = {1, 1000, 16384, 16385, 70000, 300000};
      for (std::size_t off = 0, i = 0; off < data.size(); ++i) {
        std::size_t n = std::min(sizes[i % std::size(sizes)], data.size() - off);
        auto bytes = std::as_bytes(std::span(data).subspan(off, n));
        Result<std::size_t> w;
        if (i % 2 == 0) {
          w = co_await conn->Write(bytes);
        } else {
          // As the multiplexer writes: a small header, then bodies, in one gather.
          std::size_t head = std::min<std::size_t>(n, 12);
          // A gather of 1000 bytes becomes pieces of 12, 494 and 494. If n were 12 or less, the
          // last two pieces would be empty.
          std::size_t middle = (n - head) / 2;
          const std::span<const std::byte> pieces[] = {bytes.first(head), bytes.subspan(head, middle),
                                                       bytes.subspan(head + middle)};
          w = co_await conn->WriteGather(pieces);
        }
        if (!w) co_return Fail(w.error());
        if (*w != n) co_return Fail("short write");
        off += n;
      }
      co_return Result<void>{};
    };
    auto reader = [](ConnPtr conn, std::size_t size) -> asio::awaitable<Result<std::string>> {
      std::string out;
      std::vector<std::byte> buf(100000);
      for (;;) {
        auto n = co_await conn->Read(buf);
        if (!n) {
          // The end of the stream is the normal way out, reached when the echo side closes. Any
          // other error fails the test, and an echo that stops early shows up in the final
          // comparison.
          if (!IsEndOfStream(n.error())) co_return Fail(n.error());
          co_return out;
        }
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
        if (out.size() > size) co_return Fail("more bytes came back than were sent");
      }
    };
    auto [w, r] = co_await (writer(conn, payload) && reader(conn, payload.size()));
    if (!w) co_return Fail(w.error());
    co_return r;
  };
  auto echoed = kyr::test::RunCoroutine(ioc, run(conn, payload));
  guard.reset();
  // Stopping ends the second thread's run() even if handlers are still pending. The join has to
  // come before the ASSERT below, which may return early, and destroying a joinable thread ends
  // the program.
  ioc.stop();
  second_thread.join();
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_TRUE(*echoed == payload) << "got " << echoed->size() << " bytes";
}

// Over TCP, a reader can take what has arrived without waiting: the records decrypted straight
// into its pieces, in order and across records, nothing when nothing came, and the end of the
// stream once the peer has closed.
TEST(TlsConn, ReadAvailableDecryptsWhatHasArrivedIntoThePieces) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket client_socket(ioc);
  // The blocking connect can finish before accept is called because the system completes it from
  // the listen queue, so one thread is enough for both ends.
  client_socket.connect(acceptor.local_endpoint());
  auto client_end = TcpConn::Make(std::move(client_socket));
  auto server_end = TcpConn::Make(acceptor.accept());
  const auto& certs = GetTestCerts();
  auto client = NewTLSClientConn(client_end, NewClientTLSConfig("", "", certs.ca, "server.test").value(),
                                 ioc.get_executor());
  auto run = [](ConnPtr client, ConnPtr server_end, std::shared_ptr<asio::ssl::context> server_config) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Gives the context 50 ms to move bytes between the sockets. ReadAvailable does not wait, so
    // the data has to be there before it is called.
    auto settle = [&ex]() -> asio::awaitable<void> {
      asio::steady_timer t(ex, std::chrono::milliseconds(50));
      co_await t.async_wait(kUseTuple);
    };
    // The handshake runs on the client's first write and the server's accept at once.
    auto first_write = [](ConnPtr c) -> asio::awaitable<void> { (void)co_await c->Write(std::as_bytes(std::span("x", 1))); };
    asio::co_spawn(ex, first_write(client), asio::detached);
    auto server = co_await AcceptTLSConn(server_end, std::move(server_config));
    CO_ASSERT_TRUE(server);
    // Also lets the spawned first write finish, so that it does not overlap the client's next
    // write.
    co_await settle();
    EXPECT_TRUE((*server)->ReadsWithoutWaiting());

    std::string sent = "x";
    std::string payload(40000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + (i >> 8));
    CO_ASSERT_TRUE(co_await client->Write(std::as_bytes(std::span(payload))));
    sent += payload;
    co_await settle();
    std::string got;
    std::vector<std::byte> small(10), large(50000);
    // The pieces hold 50010 bytes together, more than the 40001 sent, so space never limits a
    // call. The small first piece makes data cross from one piece to the next.
    const std::span<std::byte> pieces[] = {small, large};
    // A call that finds nothing returns zero rather than waiting, so the loop is bounded to keep
    // missing data from spinning it forever.
    for (int i = 0; i < 10 && got.size() < sent.size(); ++i) {
      auto n = (*server)->ReadAvailable(pieces);
      CO_ASSERT_TRUE(n);
      if (i == 0) {
        EXPECT_GT(*n, small.size()) << "the first call fills both pieces";
      }
      // Pieces are filled in order, so a count of 25 means 10 bytes in the small one and 15 in the
      // large one.
      std::size_t first = std::min(*n, small.size());
      got.append(reinterpret_cast<const char*>(small.data()), first);
      got.append(reinterpret_cast<const char*>(large.data()), *n - first);
    }
    EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size() << " bytes";
    auto nothing = (*server)->ReadAvailable(pieces);
    CO_ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, 0u);

    (void)client->Close();
    co_await settle();
    auto end = (*server)->ReadAvailable(pieces);
    // A closed peer gives an error, unlike the zero count above, so a caller can tell the end from
    // a quiet moment.
    CO_ASSERT_FALSE(end);
    EXPECT_TRUE(IsEndOfStream(end.error())) << end.error().Text();
  };
  kyr::test::RunCoroutine(ioc, run(client, server_end, NewServerTLSConfig(certs.server_crt, certs.server_key, "").value()));
}

TEST(TlsConfig, ServerWithoutFilesUsesBareSelfSignedCertificate) {
  auto ctx = NewServerTLSConfig("", "", "");
  ASSERT_TRUE(ctx) << ctx.error().Text();
  X509* cert = SSL_CTX_get0_certificate((*ctx)->native_handle());
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 0);
  // Only this time is owned here. The get0 calls return pointers that belong to the certificate
  // and must not be freed.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> zero(ASN1_TIME_new(), ASN1_TIME_free);
  ASSERT_EQ(ASN1_TIME_set_string(zero.get(), "00010101000000Z"), 1);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert), zero.get()), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert), zero.get()), 0);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
}

TEST(TlsConfig, LoaderErrors) {
  const auto& certs = GetTestCerts();
  const std::string missing = certs.dir + "/missing.pem";
  // The script's extension file exists and can be read but holds no PEM block, so this case
  // reaches the parser instead of failing to open.
  const std::string not_pem = certs.dir + "/server.ext";
  struct Case {
    std::string name;
    std::function<bool()> fails;
  };
  const Case kCases[] = {
      {"client certificate missing", [&] { return !NewClientTLSConfig(missing, certs.client_key, "", "x"); }},
      {"client key missing", [&] { return !NewClientTLSConfig(certs.client_crt, missing, "", "x"); }},
      {"client key of another certificate",
       [&] { return !NewClientTLSConfig(certs.client_crt, certs.server_key, "", "x"); }},
      {"client certificate not PEM", [&] { return !NewClientTLSConfig(not_pem, certs.client_key, "", "x"); }},
      {"CA file missing", [&] { return !NewClientTLSConfig("", "", missing, "x"); }},
      {"server certificate missing", [&] { return !NewServerTLSConfig(missing, certs.server_key, ""); }},
      {"client CA file missing", [&] { return !NewServerTLSConfig(certs.server_crt, certs.server_key, missing); }},
  };
  for (const auto& c : kCases) EXPECT_TRUE(c.fails()) << c.name;
}

}  // namespace
}  // namespace kyr::engine::net

#include "engine/net/tls_conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "engine/io/buffer_pool.h"
#include "engine/io/forwarding_conn.h"

// OpenSSL is driven directly over memory buffers rather than through Asio's TLS stream: the
// ciphertext of several records arrives in one read from the connection below and goes out in
// one write, and after the handshake a Read or a Write is a plain call under a short lock, with
// no task started per operation.
namespace kyr::engine::net {
namespace {

// Ciphertext read from the connection below at once: small for connections that only trickle,
// grown when a read fills the buffer, as bulk transfers do, and small again after a short read.
constexpr std::size_t kMinReadSize = 16 * 1024;
constexpr std::size_t kMaxReadSize = 64 * 1024;
// Plaintext sealed into records per write to the connection below.
constexpr std::size_t kWriteChunk = 64 * 1024;
// A record carries at most 16 KiB of plaintext; header, tag and padding stay below this.
constexpr std::size_t kMaxRecordPlain = 16 * 1024;
constexpr std::size_t kRecordOverhead = 64;
// A send buffer larger than this is given back after each Write, so that an idle connection
// does not keep the memory of its last burst.
constexpr std::size_t kKeptSendCapacity = 20 * 1024;

// What OpenSSL reads and writes through the connection's BIO.
struct RecordBuffers {
  std::span<const std::byte> in;  // received ciphertext not yet consumed
  std::vector<std::byte> out;     // ciphertext waiting to be written below
};

int BioWrite(BIO* bio, const char* data, std::size_t len, std::size_t* written) {
  auto* buffers = static_cast<RecordBuffers*>(BIO_get_data(bio));
  auto bytes = reinterpret_cast<const std::byte*>(data);
  buffers->out.insert(buffers->out.end(), bytes, bytes + len);
  *written = len;
  return 1;
}

int BioRead(BIO* bio, char* data, std::size_t len, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  auto* buffers = static_cast<RecordBuffers*>(BIO_get_data(bio));
  if (buffers->in.empty()) {
    BIO_set_retry_read(bio);
    return 0;
  }
  std::size_t n = std::min(len, buffers->in.size());
  std::memcpy(data, buffers->in.data(), n);
  buffers->in = buffers->in.subspan(n);
  *read = n;
  return 1;
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(static_cast<RecordBuffers*>(BIO_get_data(bio))->in.size());
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The method table is built once and never changed, so every connection shares it.
const BIO_METHOD* RecordBufferMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "record buffers");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// The error of a failed OpenSSL call, with the codes and texts Asio gives for the same failure.
Error SslError(int ssl_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return EndOfStream();
  if (unsigned long code = ERR_get_error(); code != 0) {
    ERR_clear_error();
    return Error(boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category()));
  }
  return Error(boost::system::error_code(asio::ssl::error::unspecified_system_error));
}

class TLSConn final : public ForwardingConn, public std::enable_shared_from_this<TLSConn> {
 public:
  // `server_name` is checked against the server's certificate on the client side; the server
  // side leaves it empty.
  TLSConn(ConnPtr conn, std::shared_ptr<asio::ssl::context> context, bool client, std::string server_name,
          const asio::any_io_executor& ex)
      : ForwardingConn(std::move(conn)),
        context_(std::move(context)),
        client_(client),
        server_name_(std::move(server_name)),
        ssl_(SSL_new(context_->native_handle())),
        strand_(asio::make_strand(ex)),
        handshake_done_(strand_) {
    BIO* bio = BIO_new(RecordBufferMethod());
    BIO_set_data(bio, &buffers_);
    SSL_set_bio(ssl_, bio, bio);
    // OpenSSL's own record buffers are dropped while the connection is idle.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    if (client_) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
    handshake_done_.expires_at(asio::steady_timer::time_point::max());
  }

  ~TLSConn() override {
    SSL_free(ssl_);
    if (!read_buf_.empty()) PutBuf(std::move(read_buf_));
  }

  // Whether the handshake has succeeded: spares every Read and Write after it a coroutine call.
  bool established() const {
    return handshake_finished_.load(std::memory_order_acquire) && handshake_result_->has_value();
  }

  asio::awaitable<Result<void>> Handshake() {
    if (handshake_finished_.load(std::memory_order_acquire)) co_return handshake_result_.value();
    auto op = handshakeOnStrand(shared_from_this());
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (!established()) {
      if (auto h = co_await Handshake(); !h) co_return Fail(h.error());
    }
    const std::span<std::byte> one[] = {buf};
    for (;;) {
      if (auto got = readPlain(one); !got || *got > 0) co_return got;
      if (auto fed = co_await readRecords(); !fed) co_return Fail(fed.error());
    }
  }

  // What OpenSSL holds, then what has arrived below, decrypted without waiting: a caller can
  // have bodies decrypted straight into their final place instead of copying them there.
  Result<std::size_t> ReadAvailable(std::span<const std::span<std::byte>> pieces) override {
    if (!established()) return 0;
    std::size_t total = 0;
    // Reads below go on only while they fill their buffer: after a short one, another would
    // mostly find nothing and cost a system call.
    for (bool drained = false;;) {
      bool starved = false;
      auto got = readPlain(pieces, total, &starved);
      if (!got) return total > 0 ? Result<std::size_t>(total) : got;
      total += *got;
      if (!starved || drained) return total;
      const std::span<std::byte> space[] = {readSpace()};
      auto n = inner()->ReadAvailable(space);
      if (n && *n == 0) return total;
      drained = n && *n < space[0].size();
      // An error shows again on the next call.
      if (auto fed = feed(n); !fed) return total > 0 ? Result<std::size_t>(total) : Fail(fed.error());
    }
  }
  bool ReadsWithoutWaiting() const override { return inner()->ReadsWithoutWaiting(); }

  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    const std::span<const std::byte> one[] = {buf};
    co_return co_await WriteGather(one);
  }

  // Records are sealed straight from the caller's pieces, so a caller need not copy scattered
  // data together first.
  bool GathersWithoutCopy() const override { return true; }

  // Small pieces followed by more are gathered into a full record first, so that a frame header
  // never becomes a record of its own; whole records of a large piece, and a last piece, are
  // sealed from the caller's memory.
  asio::awaitable<Result<std::size_t>> WriteGather(std::span<const std::span<const std::byte>> pieces) override {
    if (!established()) {
      if (auto h = co_await Handshake(); !h) co_return Fail(h.error());
    }
    if (write_error_) co_return Fail(*write_error_);
    Buffer staged;
    std::size_t total = 0;
    std::size_t unsent = 0;  // plaintext sealed since the last write below
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      auto piece = pieces[i];
      total += piece.size();
      const bool last = i + 1 == pieces.size();
      while (!piece.empty()) {
        std::size_t n = 0;
        if (staged.empty() && (last || piece.size() >= kMaxRecordPlain)) {
          n = last ? piece.size() : piece.size() / kMaxRecordPlain * kMaxRecordPlain;
          n = std::min(n, kWriteChunk);
          if (auto sealed = sealRecords(piece.first(n)); !sealed) co_return Fail(sealed.error());
        } else {
          if (staged.capacity() == 0) {
            staged = GetBuf(kMaxRecordPlain);
            staged.clear();
          }
          n = std::min(piece.size(), kMaxRecordPlain - staged.size());
          staged.insert(staged.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
          if (staged.size() == kMaxRecordPlain || (last && n == piece.size())) {
            if (auto sealed = sealRecords(staged); !sealed) co_return Fail(sealed.error());
            staged.clear();
          }
        }
        piece = piece.subspan(n);
        unsent += n;
        if (unsent >= kWriteChunk) {
          if (auto sent = co_await sendRecords(); !sent) co_return Fail(sent.error());
          unsent = 0;
        }
      }
    }
    if (!staged.empty()) {
      // Only when the last piece was empty: everything else is sealed by now.
      if (auto sealed = sealRecords(staged); !sealed) co_return Fail(sealed.error());
    }
    if (staged.capacity() > 0) PutBuf(std::move(staged));
    if (auto sent = co_await sendRecords(); !sent) co_return Fail(sent.error());
    if (sending_.capacity() > kKeptSendCapacity) sending_ = {};
    {
      std::lock_guard lock(mu_);
      if (buffers_.out.empty() && buffers_.out.capacity() > kKeptSendCapacity) buffers_.out = {};
    }
    co_return total;
  }

  // Close, addresses and deadlines go to the transport: closing it ends both directions at
  // once, where a close_notify would need a write that may block on a peer that no longer reads.

 private:
  enum class HandshakeState { kNotStarted, kRunning, kDone };

  // Decrypts as much as is buffered into the pieces, in order, after their first `skip` bytes:
  // the byte count, 0 when more ciphertext is needed first, or the stream's end or error.
  // `starved` tells whether it stopped for want of ciphertext (OpenSSL has then taken all of
  // buffers_.in) with room left.
  Result<std::size_t> readPlain(std::span<const std::span<std::byte>> pieces, std::size_t skip = 0,
                                bool* starved = nullptr) {
    std::lock_guard lock(mu_);
    std::size_t total = 0;
    for (auto piece : pieces) {
      if (skip >= piece.size()) {
        skip -= piece.size();
        continue;
      }
      piece = piece.subspan(skip);
      skip = 0;
      std::size_t filled = 0;
      while (filled < piece.size()) {
        ERR_clear_error();
        std::size_t n = 0;
        int r = SSL_read_ex(ssl_, piece.data() + filled, piece.size() - filled, &n);
        if (r == 1) {
          filled += n;
          continue;
        }
        int error = SSL_get_error(ssl_, r);
        if (error == SSL_ERROR_WANT_READ) {
          if (starved) *starved = true;
          return total + filled;
        }
        if (total + filled > 0) return total + filled;  // the error shows again on the next call
        return Fail(SslError(error));
      }
      total += filled;
    }
    return total;
  }

  // Where the next ciphertext from below goes. Only the reader reads into it, and only once
  // OpenSSL has consumed everything buffered before.
  std::span<std::byte> readSpace() {
    if (read_buf_.size() != read_size_) {
      if (!read_buf_.empty()) PutBuf(std::move(read_buf_));
      read_buf_ = GetBuf(read_size_);
    }
    return read_buf_;
  }

  // Hands what a read into readSpace() gave to OpenSSL.
  Result<void> feed(const Result<std::size_t>& n) {
    if (!n) {
      // A peer that closes the transport has finished its data, as with Asio's TLS stream.
      if (IsEndOfStream(n.error())) return Fail(EndOfStream());
      return Fail(n.error());
    }
    {
      std::lock_guard lock(mu_);
      buffers_.in = std::span<const std::byte>(read_buf_).first(*n);
    }
    // Reads that fill the buffer are bulk data: the next one takes more. A short read means the
    // flow has eased, and an idle connection should wait on the small buffer.
    if (*n == read_buf_.size()) {
      read_size_ = kMaxReadSize;
    } else if (*n < kMinReadSize) {
      read_size_ = kMinReadSize;
    }
    return {};
  }

  asio::awaitable<Result<void>> readRecords() { co_return feed(co_await inner()->Read(readSpace())); }

  // Encrypts `plain` into records waiting in the send buffer; gives the plaintext consumed.
  Result<std::size_t> sealRecords(std::span<const std::byte> plain) {
    std::lock_guard lock(mu_);
    // Room for every record at once, so that the send buffer grows in one step, not by doubling.
    buffers_.out.reserve(buffers_.out.size() + plain.size() + (plain.size() / kMaxRecordPlain + 1) * kRecordOverhead);
    ERR_clear_error();
    std::size_t written = 0;
    if (int r = SSL_write_ex(ssl_, plain.data(), plain.size(), &written); r != 1) {
      write_error_ = SslError(SSL_get_error(ssl_, r));
      return Fail(*write_error_);
    }
    return written;
  }

  // Writes every record waiting in the send buffer to the connection below.
  asio::awaitable<Result<void>> sendRecords() {
    {
      std::lock_guard lock(mu_);
      std::swap(sending_, buffers_.out);
    }
    if (sending_.empty()) co_return Result<void>{};
    auto sent = co_await inner()->Write(sending_);
    sending_.clear();
    // Records cut short leave the peer's stream broken: later writes must not continue it.
    if (!sent) write_error_ = sent.error();
    if (!sent) co_return Fail(sent.error());
    co_return Result<void>{};
  }

  // A reader and a writer may both arrive before the handshake ended: the first runs it and
  // the other waits for its result. Runs on the strand.
  static asio::awaitable<Result<void>> handshakeOnStrand(std::shared_ptr<TLSConn> self) {
    if (self->state_ == HandshakeState::kRunning) {
      co_await self->handshake_done_.async_wait(kUseTuple);
    }
    if (self->state_ == HandshakeState::kNotStarted) {
      self->state_ = HandshakeState::kRunning;
      self->handshake_result_ = co_await self->runHandshake();
      self->state_ = HandshakeState::kDone;
      self->handshake_finished_.store(true, std::memory_order_release);
      self->handshake_done_.cancel();
    }
    co_return *self->handshake_result_;
  }

  asio::awaitable<Result<void>> runHandshake() {
    if (client_) {
      if (auto named = nameServer(); !named) co_return Fail(named.error());
    }
    for (;;) {
      int r = 0;
      int error = SSL_ERROR_NONE;
      std::optional<Error> failure;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        r = SSL_do_handshake(ssl_);
        if (r != 1) {
          error = SSL_get_error(ssl_, r);
          if (error != SSL_ERROR_WANT_READ) failure = SslError(error);
        }
      }
      // Alerts go out too, so the peer learns why the handshake failed.
      if (auto sent = co_await sendRecords(); !sent && !failure) co_return Fail(sent.error());
      if (failure) co_return Fail(*failure);
      if (r == 1) co_return Result<void>{};
      if (auto fed = co_await readRecords(); !fed) co_return Fail(fed.error());
    }
  }

  // Announces the server name (host names only) and makes the handshake check it against the
  // server's certificate.
  Result<void> nameServer() {
    boost::system::error_code parse_ec;
    asio::ip::make_address(server_name_, parse_ec);
    if (server_name_.empty()) {
      if (SSL_get_verify_mode(ssl_) != SSL_VERIFY_NONE) return Fail("tls: no server name to verify");
      return {};
    }
    if (parse_ec) {
      if (!SSL_set_tlsext_host_name(ssl_, server_name_.c_str()) || !SSL_set1_host(ssl_, server_name_.c_str())) {
        return Fail("tls: cannot set server name " + server_name_);
      }
    } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), server_name_.c_str())) {
      return Fail("tls: cannot set server address " + server_name_);
    }
    return {};
  }

  std::shared_ptr<asio::ssl::context> context_;
  bool client_;
  std::string server_name_;
  SSL* ssl_;

  // Guards ssl_ and buffers_: the reader and the writer may run on two threads at once.
  std::mutex mu_;
  RecordBuffers buffers_;
  Buffer read_buf_;  // the reader's; buffers_.in points into it
  std::size_t read_size_ = kMinReadSize;  // of the next read
  std::vector<std::byte> sending_;  // the writer's; records taken from buffers_.out
  std::optional<Error> write_error_;

  asio::strand<asio::any_io_executor> strand_;  // runs the handshake
  asio::steady_timer handshake_done_;
  HandshakeState state_ = HandshakeState::kNotStarted;
  std::optional<Result<void>> handshake_result_;
  std::atomic<bool> handshake_finished_ = false;
};

}  // namespace

ConnPtr NewTLSClientConn(ConnPtr conn, std::shared_ptr<const TLSClientConfig> config,
                         const asio::any_io_executor& ex) {
  return std::make_shared<TLSConn>(std::move(conn), config->context, true, config->server_name, ex);
}

asio::awaitable<Result<ConnPtr>> AcceptTLSConn(ConnPtr conn, std::shared_ptr<asio::ssl::context> context) {
  auto tls = std::make_shared<TLSConn>(std::move(conn), std::move(context), false, "",
                                       co_await asio::this_coro::executor);
  if (auto h = co_await tls->Handshake(); !h) co_return Fail(h.error());
  co_return tls;
}

}  // namespace kyr::engine::net

/*
 * Drives libnghttp2's client session over one blocking TLS socket, with no thread of its own:
 * bytes move only while the test is inside a call such as Pump. Requests and resets are queued in
 * the session, flush writes out what it has ready, and readSome feeds it what arrives. The session
 * then calls the callbacks below, which record answers in the per-stream map the test reads
 * through Get. Without a session, WriteRaw and WaitForClose use the same socket directly. A failed
 * read or write sets `ended_`, which stops every later loop.
 */
#include "h2_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kyr::endpoint::http2::test {
namespace {

using Client = H2TestClient;

Client& clientOf(void* user_data) { return *static_cast<Client*>(user_data); }

// Called once per header field. Trailers arrive as HEADERS frames too, so they join the same list.
// With a 103 before a 200, `status` stays 0 until the 200, while the list holds both ":status"
// entries.
int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
             const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto& r = clientOf(user_data).Get(frame->hd.stream_id);
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    int status = std::stoi(v);
    if (status >= 200) r.status = status;  // an interim answer is only noted in the list
  }
  r.headers.emplace_back(std::move(n), std::move(v));
  return 0;
}

int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
           void* user_data) {
  clientOf(user_data).Get(id).body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// The entry stays in the map after the stream is gone, so the test can still read the answer and
// the error code.
int onClose(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user_data) {
  auto& r = clientOf(user_data).Get(id);
  r.closed = true;
  r.error_code = error_code;
  return 0;
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type == NGHTTP2_GOAWAY) clientOf(user_data).OnGoaway(frame->goaway.last_stream_id, frame->goaway.error_code);
  return 0;
}

// Called from within flush when the session can send DATA; `length` is already cut to what the
// frame size and the windows allow. A body of 20000 bytes with `length` 16384 goes as 16384 and
// then 3616 bytes, the second with the EOF flag that ends the request. An empty body sets EOF on
// the first call.
ssize_t provideBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                    nghttp2_data_source* source, void*) {
  auto* r = static_cast<Client::Response*>(source->ptr);
  std::size_t n = std::min(length, r->to_send.size() - r->sent);
  std::memcpy(buf, r->to_send.data() + r->sent, n);
  r->sent += n;
  if (r->sent == r->to_send.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    r->body_open = false;
  }
  return static_cast<ssize_t>(n);
}

// Only points at the strings. nghttp2 copies them when the request is submitted, so they must live
// until then.
nghttp2_nv pair(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Any failure returns early and leaves `ssl_` null, which is what Connected() tests; the
// destructor frees whatever was made until then.
H2TestClient::H2TestClient(unsigned short port, bool session, std::vector<std::string> protocols) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd_);
  std::string wire;
  // ALPN's wire form puts a length byte before each name: "h2" becomes the byte 2, then 'h' and
  // '2'.
  for (const auto& p : protocols) wire += static_cast<char>(p.size()) + p;
  if (!wire.empty())
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  ssl_ = ssl;
  if (!session) return;

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  // The session keeps `this` for its callbacks, so the client must stay at one address, hence no
  // copying.
  nghttp2_session_client_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  // HTTP/2 wants SETTINGS as the client's first frame. It is only queued here and leaves with the
  // first flush.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2TestClient::~H2TestClient() {
  if (session_) nghttp2_session_del(session_);
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
  if (fd_ >= 0) ::close(fd_);
}

std::string H2TestClient::Protocol() const {
  if (!ssl_) return "";
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Only queues the request; it goes out with the next Pump or Reset.
std::int32_t H2TestClient::Submit(const std::string& method, const std::string& path,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::optional<std::string> body) {
  const std::string scheme = "https", authority = "localhost";
  std::vector<nghttp2_nv> nv = {pair(":method", method), pair(":scheme", scheme), pair(":path", path)};
  bool has_authority = false;
  for (const auto& [n, v] : headers) has_authority |= n == ":authority";
  // Pseudo-headers must come before ordinary ones, so the default goes in ahead of the caller's
  // list. A caller who passes ":authority" must put it first for the same reason.
  if (!has_authority) nv.push_back(pair(":authority", authority));
  for (const auto& [n, v] : headers) nv.push_back(pair(n, v));
  std::int32_t id;
  if (body) {
    // The stream's state is made before the request: its data source points into it (the
    // nodes of a std::map stay in place), and the id it gets is the session's next one.
    auto& r = streams_[static_cast<std::int32_t>(nghttp2_session_get_next_stream_id(session_))];
    r.to_send = std::move(*body);
    r.body_open = true;
    nghttp2_data_provider provider{};
    provider.source.ptr = &r;
    provider.read_callback = provideBody;
    id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), &provider, this);
  } else {
    id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), nullptr, this);
  }
  streams_[id];
  return id;
}

// Flushes at once, so the reset does not wait for the next Pump.
void H2TestClient::Reset(std::int32_t id, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, error_code);
  flush();
}

bool H2TestClient::flush() {
  if (!session_ || ended_) return false;
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    // Zero means nothing can be sent now, either because the queue is empty or because the windows
    // are shut; a negative value is an error.
    if (n <= 0) return n == 0;
    // The block belongs to the session and is valid only until its next send call, so all of it is
    // written first.
    while (n > 0) {
      int w = SSL_write(ssl_, data, static_cast<int>(n));
      if (w <= 0) {
        ended_ = true;
        return false;
      }
      data += w;
      n -= w;
    }
  }
}

bool H2TestClient::readSome(std::chrono::milliseconds limit, std::string* raw) {
  // Bytes that TLS has already decrypted do not show in poll, which could then wait out the limit
  // with data at hand.
  if (SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout returns false but leaves `ended_` alone, so callers can try again.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  }
  char buf[16384];
  int n = SSL_read(ssl_, buf, sizeof buf);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  if (raw) {
    raw->append(buf, n);
  } else if (nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buf), n) < 0) {
    ended_ = true;
    return false;
  }
  return true;
}

bool H2TestClient::Pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ended_) {
    // Flushing comes before the check, so queued frames go out even if `done` already holds. It
    // also sends the acknowledgements and window updates that the last read caused.
    flush();
    if (done()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Waits at most 50 ms at a time, so a condition that changes outside this connection is still
    // noticed while the server is silent.
    readSome(std::min(left, std::chrono::milliseconds(50)), nullptr);
  }
  // The last bytes before the end may have fulfilled the condition.
  return done();
}

void H2TestClient::WriteRaw(const std::string& bytes) {
  if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) ended_ = true;
}

// Appends to `got` without clearing it. `limit` covers the whole wait, not each read.
bool H2TestClient::WaitForClose(std::string& got, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    readSome(left, &got);
  }
  return true;
}

}  // namespace kyr::endpoint::http2::test

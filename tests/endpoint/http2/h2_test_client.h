// A small HTTP/2 client for the cases the command-line peers cannot produce (a reset in the
// middle of an answer, a body sent only as far as the server lets it, a peer that says nothing
// or garbage): libnghttp2's client session over a blocking TLS socket, driven by the test.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace kyr::endpoint::http2::test {

class H2TestClient {
 public:
  struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;
    std::uint32_t error_code = 0;  // of the stream's end: NO_ERROR, CANCEL, REFUSED_STREAM ...
    // The request body: what is left to send and how much went.
    std::string to_send;
    std::size_t sent = 0;
    bool body_open = false;
  };

  // Connects over TLS to 127.0.0.1:`port` offering `protocols` by ALPN; `session` false leaves
  // out the HTTP/2 session, for raw bytes.
  explicit H2TestClient(unsigned short port, bool session = true, std::vector<std::string> protocols = {"h2"});
  ~H2TestClient();
  H2TestClient(const H2TestClient&) = delete;
  H2TestClient& operator=(const H2TestClient&) = delete;

  bool Connected() const { return ssl_ != nullptr; }
  std::string Protocol() const;

  // Opens a stream; a `body` is sent as the server's windows allow (none: the request ends
  // with its header block).
  std::int32_t Submit(const std::string& method, const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      std::optional<std::string> body = std::nullopt);
  void Reset(std::int32_t id, std::uint32_t error_code);
  // Exchanges frames until `done` holds (true), the connection ends or `limit` passes (then
  // gives what `done` says).
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool PumpUntilClosed(std::int32_t id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return Pump([&] { return Get(id).closed; }, limit);
  }
  Response& Get(std::int32_t id) { return streams_[id]; }

  std::optional<std::uint32_t> GoawayError() const { return goaway_error_; }
  std::int32_t GoawayLastStream() const { return goaway_last_stream_; }
  // The server closed the connection.
  bool Ended() const { return ended_; }

  // Raw bytes, without a session.
  void WriteRaw(const std::string& bytes);
  // Reads until the server closes (true, with what it sent in `got`) or `limit` passes.
  bool WaitForClose(std::string& got, std::chrono::milliseconds limit);

  // For the session's callbacks.
  void OnGoaway(std::int32_t last_stream, std::uint32_t error_code) {
    goaway_last_stream_ = last_stream;
    goaway_error_ = error_code;
  }

 private:
  bool flush();
  bool readSome(std::chrono::milliseconds limit, std::string* raw);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Response> streams_;
  std::optional<std::uint32_t> goaway_error_;
  std::int32_t goaway_last_stream_ = -1;
  bool ended_ = false;
};

}  // namespace kyr::endpoint::http2::test

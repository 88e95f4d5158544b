#include "endpoint/reverse_proxy/reverse_proxy.h"

#include <boost/beast/core/string.hpp>

#include <cstdio>
#include <ctime>
#include <memory>

#include "common/time_format.h"
#include "endpoint/reverse_proxy/lan_connection.h"
#include "endpoint/reverse_proxy/lan_transport.h"
#include "engine/io/join.h"

namespace kyr::endpoint::reverse_proxy {
namespace {

namespace bhttp = http::bhttp;

constexpr std::size_t kCopySize = 64 * 1024;
// A request body up to this size goes out in one write with the head.
constexpr std::size_t kInlineBody = 16 * 1024;

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Methods whose effect is the same whether a request is sent once or twice (RFC 9110, 9.2.2).
bool isIdempotent(bhttp::verb method) {
  switch (method) {
    case bhttp::verb::get:
    case bhttp::verb::head:
    case bhttp::verb::options:
    case bhttp::verb::trace:
    case bhttp::verb::put:
    case bhttp::verb::delete_:
      return true;
    default:
      return false;
  }
}

void stderrLog(std::string_view line) {
  std::string stamp = common::FormatLogStamp(std::chrono::system_clock::now());
  std::fprintf(stderr, "%s %.*s\n", stamp.c_str(), static_cast<int>(line.size()), line.data());
}

class ReverseProxy final : public http::Handler {
 public:
  ReverseProxy(LanTarget target, ReverseProxyOptions options)
      : transport_(target, options.insecure), options_(std::move(options)) {
    if (!options_.error_log) options_.error_log = stderrLog;
  }

  asio::awaitable<void> Serve(http::Request& req, http::ResponseWriter& w) override {
    std::string head;
    head.reserve(512);
    std::string request_upgrade =
        DirectRequest(head, req, transport_.Target(), options_.apply_rules, options_.global_headers,
                      options_.local_headers, options_.agent_fields ? Forwarding::kFromRealIp : Forwarding::kAppendClient);
    auto answered = co_await roundTrip(req, head);
    if (!answered) {
      proxyError(answered.error().Text());
      w.WriteHeader(502);
      co_return;
    }
    std::unique_ptr<LanConnection> lan = std::move(*answered);

    if (lan->Status() == 101) co_return co_await switchProtocols(w, *lan, request_upgrade);

    auto& fields = w.Header();
    MoveEndToEnd(lan->Fields(), fields);
    setAddresses(fields);
    bool streamed = !lan->HasContentLength();
    w.WriteHeader(lan->Status());

    // Sized to the body when it is short: most answers are, and a large zeroed buffer per
    // request costs more than the copy itself.
    std::size_t buf_size = kCopySize;
    if (auto length = lan->ContentLength(); length && *length < kCopySize)
      buf_size = std::max<std::size_t>(static_cast<std::size_t>(*length), 1);
    auto buf_storage = std::make_unique_for_overwrite<std::byte[]>(buf_size);
    std::span<std::byte> buf(buf_storage.get(), buf_size);
    for (;;) {
      Result<std::size_t> n;
      if (auto at_hand = lan->ReadBuffered(buf))
        n = std::move(*at_hand);
      else
        n = co_await lan->ReadBody(buf);
      if (!n) {
        (void)lan->Conn()->Close();
        proxyError("read error during body copy: " + n.error().Text());
        co_return co_await abort(w);
      }
      if (*n == 0) break;
      auto wrote = co_await w.Write(buf.first(*n));
      if (wrote && streamed) wrote = co_await w.Flush();
      if (!wrote) {
        (void)lan->Conn()->Close();  // the client is gone; the rest of the answer has nowhere to go
        co_return;
      }
    }
    if (lan->Reusable())
      transport_.Release(std::move(lan));
    else
      (void)lan->Conn()->Close();
  }

 private:
  // Sends the request (head and body) to the LAN service and reads the head of the answer. A
  // pooled connection is tried first. When it ends without a byte of answer, the service most
  // likely closed it as the request went out, but it may also have acted on the request and
  // failed before answering: only a request that is harmless to repeat is sent once more on a
  // new connection. Any other request takes a pooled connection only after checking that the
  // service has not closed it.
  asio::awaitable<Result<std::unique_ptr<LanConnection>>> roundTrip(http::Request& req, std::string& head) {
    bool has_body = req.chunked || (req.content_length && *req.content_length > 0);
    // A small body of known length goes with the head in one write.
    if (req.content_length && *req.content_length > 0 && *req.content_length <= kInlineBody) {
      auto body = co_await req.ReadBody(kInlineBody);
      if (!body) co_return std::unexpected(body.error());
      head += *body;
      has_body = false;  // nothing left to stream: the bytes can be sent again
    }
    const bool replayable = !has_body && isIdempotent(req.Method());
    for (int attempt = 0;; ++attempt) {
      // Only the first attempt may take a pooled connection; a retry dials.
      auto lan = attempt == 0 ? transport_.TakeIdle(!replayable) : nullptr;
      bool reused = lan != nullptr;
      if (!lan) {
        auto dialed = co_await transport_.Dial();
        if (!dialed) co_return std::unexpected(dialed.error());
        lan = std::move(*dialed);
      }
      engine::Conn& conn = *lan->Conn();
      Result<void> sent;
      if (auto wrote = co_await conn.Write(bytes(head)); !wrote) sent = std::unexpected(wrote.error());
      if (sent && has_body) sent = co_await sendBody(req, conn);
      // The answer is read even after a failed send: the service may have answered early.
      lan->BeginResponse(req.Method() == bhttp::verb::head);
      Result<bool> got = lan->ParseHead();
      while (got && !*got) {
        auto space = lan->ReadSpace();
        auto n = co_await conn.Read(space);
        auto kept = lan->EndRead(n);
        got = kept ? lan->ParseHead() : Result<bool>(std::unexpected(kept.error()));
      }
      if (got) co_return std::move(lan);
      (void)conn.Close();
      if (reused && replayable && lan->BytesReceived() == 0) continue;
      co_return std::unexpected(sent ? got.error() : sent.error());
    }
  }

  asio::awaitable<Result<void>> sendBody(http::Request& req, engine::Conn& conn) {
    auto buf = std::make_unique_for_overwrite<char[]>(kCopySize + 16);
    char* data = buf.get() + 10;  // room for a chunk-size line in front
    for (;;) {
      auto n = co_await req.body->Read(std::as_writable_bytes(std::span(data, kCopySize)));
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) break;
      std::span<const char> piece(data, *n);
      if (req.chunked) {
        char size_line[12];
        int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", *n);
        char* start = data - len;
        std::memcpy(start, size_line, len);
        std::memcpy(data + *n, "\r\n", 2);
        piece = std::span<const char>(start, *n + len + 2);
      }
      auto w = co_await conn.Write(std::as_bytes(piece));
      if (!w) co_return std::unexpected(w.error());
    }
    if (req.chunked) {
      auto w = co_await conn.Write(bytes("0\r\n\r\n"));
      if (!w) co_return std::unexpected(w.error());
    }
    co_return Result<void>{};
  }

  asio::awaitable<void> switchProtocols(http::ResponseWriter& w, LanConnection& resp,
                                        const std::string& request_upgrade) {
    engine::ConnPtr conn = resp.Conn();
    std::string upgrade;
    if (auto it = resp.Head().find(bhttp::field::upgrade); it != resp.Head().end()) upgrade = it->value();
    if (!boost::beast::iequals(upgrade, request_upgrade)) {
      (void)conn->Close();
      proxyError("backend tried to switch protocol \"" + upgrade + "\" when \"" + request_upgrade +
                 "\" was requested");
      w.WriteHeader(502);
      co_return;
    }
    auto& fields = w.Header();
    for (const auto& f : resp.Head()) fields.insert(f.name_string(), f.value());
    setAddresses(fields);
    w.WriteHeader(101);
    auto client = co_await w.Hijack();
    if (!client) {
      (void)conn->Close();
      proxyError("hijack failed: " + client.error().Text());
      co_return;
    }
    // Bytes the service sent right behind its answer belong to the new protocol.
    if (std::string early = resp.TakeBuffered(); !early.empty()) {
      if (!co_await (*client)->Write(bytes(early))) {
        (void)conn->Close();
        (void)(*client)->Close();
        co_return;
      }
    }
    co_await engine::Join(*client, conn);
  }

  void setAddresses(bhttp::fields& fields) const {
    if (!options_.agent_fields) return;
    fields.set(kAgentWanIpHeader, options_.addresses.wan_ip);
    fields.set(kAgentLanIpHeader, options_.addresses.lan_ip);
  }

  void proxyError(std::string_view text) const { options_.error_log("http: proxy error: " + std::string(text)); }

  // Ends the client's connection without completing the answer, so the client sees it was cut
  // short instead of a body that looks whole.
  static asio::awaitable<void> abort(http::ResponseWriter& w) {
    auto conn = co_await w.Hijack();
    if (conn) (void)(*conn)->Close();
  }

  LanTransport transport_;
  ReverseProxyOptions options_;
};

}  // namespace

Result<http::HandlerPtr> GetReverseProxy(std::string_view target, ReverseProxyOptions options) {
  auto parsed = ParseLanTarget(target);
  if (!parsed) return std::unexpected(parsed.error());
  return std::make_shared<ReverseProxy>(std::move(*parsed), std::move(options));
}

}  // namespace kyr::endpoint::reverse_proxy

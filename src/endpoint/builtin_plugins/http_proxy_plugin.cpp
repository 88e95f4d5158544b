/*
 * Answers HTTP proxy requests: credentials are checked first, then CONNECT goes to a byte tunnel
 * and every other method to a forwarded request. The tunnel dials the target and takes over the
 * client connection, while forwarding builds a reverse proxy for the origin named in the request.
 * The plug-in object only passes work connections to a ListenerServer that has the ForwardProxy as
 * its handler. The credentials are fixed at construction, so requests share the handler without a
 * lock.
 */
#include "endpoint/builtin_plugins/http_proxy_plugin.h"

#include <boost/beast/core/string.hpp>

#include "endpoint/auth/credentials.h"
#include "endpoint/builtin_plugins/forward_dial.h"
#include "endpoint/builtin_plugins/listener_server.h"
#include "endpoint/builtin_plugins/params.h"
#include "endpoint/builtin_plugins/plugin_log.h"
#include "endpoint/reverse_proxy/lan_target.h"
#include "endpoint/reverse_proxy/reverse_proxy.h"
#include "engine/io/join.h"
#include "engine/net/conn_util.h"

namespace kyr::endpoint::builtin_plugins {
namespace {

namespace bhttp = http::bhttp;

// The blank line ends the response head; whatever follows it on the connection is tunnel data.
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

class ForwardProxy final : public http::Handler {
 public:
  ForwardProxy(std::string user, std::string passwd)
      : user_(std::move(user)), passwd_(std::move(passwd)), needs_auth_(!user_.empty() || !passwd_.empty()) {}

  asio::awaitable<void> Serve(http::Request& req, http::ResponseWriter& w) override {
    if (needs_auth_ && !authorized(req)) {
      // The challenge must be in the header before the error is written, since it tells the client
      // which scheme to retry with.
      w.Header().set(bhttp::field::proxy_authenticate, "Basic realm=\"Proxy\"");
      co_return co_await http::WriteError(w, 407, "407 Proxy Authentication Required");
    }
    if (req.Method() == bhttp::verb::connect) co_return co_await tunnel(req, w);
    co_await forward(req, w);
  }

 private:
  bool authorized(const http::Request& req) const {
    auto it = req.head.find(bhttp::field::proxy_authorization);
    if (it == req.head.end()) return false;
    std::string_view value = it->value();
    constexpr std::string_view kScheme = "Basic ";
    // The scheme name matches in any case, so "basic " passes too, but the space after it is
    // required.
    if (value.size() < kScheme.size() || !boost::beast::iequals(value.substr(0, kScheme.size()), kScheme))
      return false;
    auto creds = auth::ParseAuth(value.substr(kScheme.size()));
    if (!creds) return false;
    bool ok = auth::SecretEquals(creds->user, user_);
    // The password is compared first and combined with ok afterwards, so a wrong user name does
    // not skip this comparison.
    return auth::SecretEquals(creds->password, passwd_) && ok;
  }

  // CONNECT host:port: a byte tunnel to the target once it accepted the connection.
  static asio::awaitable<void> tunnel(http::Request& req, http::ResponseWriter& w) {
    std::string target(req.Target());
    // Only the verdict is used: a malformed target gets 400 here instead of the 502 of a failed
    // dial.
    if (!SplitTarget(target)) co_return co_await http::WriteError(w, 400, "400 Bad Request");
    // Dialled before the hijack, while w can still carry an error response.
    auto remote = co_await DialTarget(target);
    if (!remote) {
      PluginLog().Debugf("http_proxy: dial %s error: %s", target, remote.error());
      co_return co_await http::WriteError(w, 502, "502 Bad Gateway");
    }
    // No status is set, so the server sends nothing: the answer is written here, bare, as
    // clients of CONNECT expect it.
    auto client = co_await w.Hijack();
    // Without the client connection, only the remote one is left to close here.
    if (!client) {
      (void)(*remote)->Close();
      co_return;
    }
    // The status line has to be written in full before Join starts, or bytes from the target could
    // reach the client ahead of it.
    if (!co_await engine::net::WriteAll(**client, kEstablished)) {
      (void)(*remote)->Close();
      (void)(*client)->Close();
      co_return;
    }
    co_await engine::Join(*client, *remote);
  }

  // An absolute-form request ("GET http://host/path"): forwarded to that origin.
  static asio::awaitable<void> forward(http::Request& req, http::ResponseWriter& w) {
    auto target = reverse_proxy::ParseLanTarget(req.Target());
    // An https URL is refused, as clients reach those origins through CONNECT.
    if (!target || target->tls()) co_return co_await http::WriteError(w, 400, "400 Bad Request");
    bool ipv6 = target->host.find(':') != std::string::npos;
    std::string origin = "http://" + (ipv6 ? "[" + target->host + "]" : target->host) + ":" + target->port;
    reverse_proxy::ReverseProxyOptions options;
    options.agent_fields = false;
    options.error_log = LogHttpError;
    // Made anew for each request because the origin comes from the request; this frame holds it
    // until Serve returns.
    auto proxy = reverse_proxy::GetReverseProxy(origin, std::move(options));
    if (!proxy) co_return co_await http::WriteError(w, 400, "400 Bad Request");
    co_await (*proxy)->Serve(req, w);
  }

  std::string user_;
  std::string passwd_;
  // Declared after the two strings because it is computed from them once the constructor's
  // arguments have been moved in.
  bool needs_auth_;
};

class HTTPProxyPlugin final : public engine::plugin::Plugin {
 public:
  // The empty options leave tls null, so clients speak plain HTTP to the proxy.
  explicit HTTPProxyPlugin(http::HandlerPtr proxy) : server_(std::move(proxy), {}) {}

  Result<void> Close() override { return server_.Close(); }
  asio::awaitable<void> Handle(engine::StreamPtr conn, engine::ConnPtr real_conn, std::vector<std::byte> extra) override {
    return server_.Handle(std::move(conn), std::move(real_conn), std::move(extra));
  }
  std::string Name() const override { return "http_proxy"; }

 private:
  ListenerServer server_;
};

}  // namespace

Result<std::shared_ptr<engine::plugin::Plugin>> NewHTTPProxyPlugin(const engine::plugin::Params& params) {
  auto proxy = std::make_shared<ForwardProxy>(Param(params, "plugin_http_user"), Param(params, "plugin_http_passwd"));
  return std::make_shared<HTTPProxyPlugin>(std::move(proxy));
}

}  // namespace kyr::endpoint::builtin_plugins

#include "endpoint/builtin_plugins/static_file_plugin.h"

#include <boost/url/pct_string_view.hpp>

#include "common/path_clean.h"
#include "endpoint/auth/basic_auth.h"
#include "endpoint/builtin_plugins/listener_server.h"
#include "endpoint/builtin_plugins/params.h"
#include "endpoint/file_browser/dir_listing.h"
#include "endpoint/file_browser/file_browser.h"
#include "endpoint/http/gzip.h"

namespace kyr::endpoint::builtin_plugins {
namespace {

namespace bhttp = http::bhttp;

// Routes GET requests under `prefix` ("/" or "/<name>/") to the file handler, with the path
// in clean form and the prefix taken off. Paths are compared decoded and cleaned, so no
// spelling of ".." (escaped once or twice, with backslashes) reaches above the prefix, and
// the file handler below keeps the result inside its root.
class StaticFileRoute final : public http::Handler {
 public:
  StaticFileRoute(std::string prefix, http::HandlerPtr files) : prefix_(std::move(prefix)), files_(std::move(files)) {}

  asio::awaitable<void> Serve(http::Request& req, http::ResponseWriter& w) override {
    auto escaped = boost::urls::make_pct_string_view(req.Path());
    if (!escaped) co_return co_await http::WriteError(w, 400, "400 Bad Request");
    std::string path = escaped->decode();
    // A NUL would cut the file name short below.
    if (path.find('\0') != std::string::npos) co_return co_await http::WriteError(w, 400, "400 Bad Request");
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');

    std::string query(req.RawQuery());
    std::string clean = common::CleanUrlPath(path);
    if (clean != path) {
      // Where the client should have asked, as routers answer unclean paths.
      std::string location = file_browser::EscapeUrlPath(clean);
      if (!query.empty()) location += "?" + query;
      w.Header().set(bhttp::field::location, location);
      w.WriteHeader(301);
      co_return;
    }
    if (!clean.starts_with(prefix_)) co_return co_await http::WriteError(w, 404, "404 page not found");
    if (req.Method() != bhttp::verb::get) {
      w.Header().set(bhttp::field::allow, "GET");
      co_return co_await http::WriteError(w, 405, "405 method not allowed");
    }
    std::string target = file_browser::EscapeUrlPath(std::string_view(clean).substr(prefix_.size() - 1));
    if (!query.empty()) target += "?" + query;
    req.head.target(target);
    co_await files_->Serve(req, w);
  }

 private:
  std::string prefix_;
  http::HandlerPtr files_;
};

class StaticFilePlugin final : public engine::plugin::Plugin {
 public:
  explicit StaticFilePlugin(http::HandlerPtr handler) : server_(std::move(handler), {}) {}

  Result<void> Close() override { return server_.Close(); }
  asio::awaitable<void> Handle(engine::StreamPtr conn, engine::ConnPtr real_conn, std::vector<std::byte> extra) override {
    return server_.Handle(std::move(conn), std::move(real_conn), std::move(extra));
  }
  std::string Name() const override { return "static_file"; }

 private:
  ListenerServer server_;
};

}  // namespace

Result<std::shared_ptr<engine::plugin::Plugin>> NewStaticFilePlugin(const engine::plugin::Params& params) {
  std::string strip = Param(params, "plugin_strip_prefix");
  std::string prefix = strip.empty() ? "/" : "/" + strip + "/";
  auto files = http::Gzip(file_browser::NewHandlerWithMiddleware(Param(params, "plugin_local_path")));
  http::HandlerPtr handler = std::make_shared<StaticFileRoute>(std::move(prefix), std::move(files));
  std::string user = Param(params, "plugin_http_user");
  std::string passwd = Param(params, "plugin_http_passwd");
  if (!user.empty() || !passwd.empty())
    handler = auth::MiddlewareBasicAuthentication(std::move(user), std::move(passwd), std::move(handler));
  return std::make_shared<StaticFilePlugin>(std::move(handler));
}

}  // namespace kyr::endpoint::builtin_plugins

#include "agent/agent_api.h"

#include <fcntl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "agent/cert_file.h"
#include "agent/client_listener_state.h"
#include "bridge/listener.h"
#include "common/base_encoding.h"
#include "common/blocking_call.h"
#include "console/custom_map.h"
#include "console/json_fields.h"
#include "endpoint/auth/request_query.h"
#include "endpoint/certs/openssl_text.h"
#include "endpoint/certs/pem_io.h"
#include "endpoint/http/http_logger.h"
#include "endpoint/http/server.h"
#include "engine/io/tcp_conn.h"

namespace kyr::agent {

namespace http = endpoint::http;

namespace {

// A client that has not finished its TLS handshake by then is disconnected.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// What the handlers use; owned by the server's handler, so it lives as long as a request can.
struct Backend {
  AgentAPI::Deps deps;
  std::shared_ptr<engine::log::Logger> log;
  // Console requests, key files and the configuration builder block.
  asio::thread_pool pool{2};
};

asio::awaitable<void> answer(http::ResponseWriter& w, unsigned status, std::string_view body,
                             std::string_view content_type = "text/plain; charset=utf-8") {
  w.Header().set(http::bhttp::field::content_type, content_type);
  w.WriteHeader(status);
  co_await http::WriteResponse(w, body);
}

// The answer to a failed console request or configuration build: the text twice, as the
// console's tooling reads it.
asio::awaitable<void> answerFailure(http::ResponseWriter& w, const Error& error) {
  const std::string body = "error:" + error.Text() + error.Text() + "\n";
  co_await answer(w, 400, body);
}

std::string firstQueryValue(std::string_view query, std::string_view key) {
  for (auto& pair : endpoint::auth::ParseQueryLenient(query)) {
    if (pair.key == key) return std::move(pair.value);
  }
  return {};
}

bool sameSecret(std::string_view given, std::string_view want) {
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

// The files of `dir` (created when missing) in name order, subdirectories left out. A file
// that cannot be read is listed with the reason instead of its bytes.
Result<std::vector<CertFile>> readCertDir(const std::string& dir, const engine::log::Logger& log) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (auto made = endpoint::certs::CreateDirectories(dir); !made) {
      log.Errorf("failed to create a directory %s: %s", dir, made.error());
      return Fail(made.error());
    }
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    entries.emplace_back(it->path().filename().string(), it->is_directory(type_ec));
  }
  if (ec) return Fail("open " + dir + ": " + endpoint::certs::SystemErrorText(ec.value()));
  std::sort(entries.begin(), entries.end());

  std::vector<CertFile> files;
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) continue;
    CertFile file{dir, name, dir + "/" + name, "", ""};
    if (auto data = endpoint::certs::ReadFileText(file.FullPath)) {
      file.Data = common::Base64Encode(*data);
    } else {
      file.Error = data.error().Text();
    }
    files.push_back(std::move(file));
  }
  return files;
}

// GCC 12 destroys temporaries of a co_await expression twice: callables and texts handed to
// an awaited call are named first.
class APIHandler final : public http::Handler {
 public:
  explicit APIHandler(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

  asio::awaitable<void> Serve(http::Request& req, http::ResponseWriter& w) override {
    // The guard comes before routing: without the token nothing, not even a 404, is told.
    const std::string& token = backend_->deps.config.AccessToken;
    if (token.empty() || !sameSecret(firstQueryValue(req.RawQuery(), "access_token"), token)) {
      co_await answer(w, 401, "401 Unauthorized");
      co_return;
    }
    std::string_view path = req.Path();
    if (path != "/api/reload" && path != "/api/cert") {
      co_await http::WriteError(w, 404, "404 page not found");
      co_return;
    }
    if (req.Method() != http::bhttp::verb::get) {
      co_await http::WriteError(w, 405, "405 method not allowed");
      co_return;
    }
    if (path == "/api/reload") {
      co_await reload(w);
    } else {
      co_await certs(w);
    }
  }

 private:
  asio::awaitable<void> reload(http::ResponseWriter& w) {
    // Only the proxies change; the running service keeps its server, token and login.
    auto apply = [build = backend_->deps.build_config, service = backend_->deps.service]() -> Result<void> {
      auto cfg = build();
      if (!cfg) return Fail(cfg.error());
      return service->ReloadConf(std::move(cfg->ProxyConf), {});
    };
    auto reloaded = co_await RunBlocking(backend_->pool, std::move(apply));
    if (!reloaded) {
      co_await answerFailure(w, reloaded.error());
      co_return;
    }
    backend_->log->Infof("agent config reload triggered");
    co_await answer(w, 200, "reload success");
  }

  asio::awaitable<void> certs(http::ResponseWriter& w) {
    auto fetch_record = [fetch = backend_->deps.agent_record] { return fetch(); };
    auto record = co_await RunBlocking(backend_->pool, std::move(fetch_record));
    if (!record) {
      co_await answerFailure(w, record.error());
      co_return;
    }
    const std::string dir = console::GetString(record->CertConfig, "certDir");
    if (dir.empty()) {
      co_await http::WriteError(w, 404, "certDir not configured");
      co_return;
    }
    auto list = [dir, log = backend_->log] { return readCertDir(dir, *log); };
    auto files = co_await RunBlocking(backend_->pool, std::move(list));
    if (!files) {
      co_await http::WriteError(w, 500, files.error().Text());
      co_return;
    }
    const std::string json = console::ToJsonText(*files);
    co_await answer(w, 200, json, "application/json");
  }

  std::shared_ptr<Backend> backend_;
};

}  // namespace

struct AgentAPI::Shared {
  std::mutex mu;
  bool closed = false;
  std::function<void()> close_acceptor;
  std::weak_ptr<http::Server> server;
  std::set<engine::ConnPtr> handshakes;  // accepted, TLS not finished yet
};

namespace {

using Shared = AgentAPI::Shared;

asio::awaitable<void> serveOne(std::shared_ptr<Shared> shared, std::shared_ptr<http::Server> server,
                               endpoint::certs::TLSServerConfigPtr tls, engine::ConnPtr conn) {
  {
    std::lock_guard lock(shared->mu);
    if (shared->closed) {
      (void)conn->Close();
      co_return;
    }
    shared->handshakes.insert(conn);
  }
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + kHandshakeTimeout);
  auto accepted = co_await tls->Accept(conn);
  {
    std::lock_guard lock(shared->mu);
    shared->handshakes.erase(conn);
  }
  if (!accepted) {
    // Accept closed the connection.
    if (const auto& log = server->Options().error_log)
      log("http: TLS handshake error from " + conn->RemoteAddr().address + ": " + accepted.error().Text());
    co_return;
  }
  (void)conn->SetDeadline(engine::kNoDeadline);
  co_await server->ServeConn(std::move(accepted->conn));
}

void closeShared(Shared& shared) {
  std::function<void()> close_acceptor;
  std::shared_ptr<http::Server> server;
  std::set<engine::ConnPtr> handshakes;
  {
    std::lock_guard lock(shared.mu);
    shared.closed = true;
    close_acceptor.swap(shared.close_acceptor);
    server = shared.server.lock();
    handshakes.swap(shared.handshakes);
  }
  if (close_acceptor) close_acceptor();
  if (server) server->Close();
  for (const auto& conn : handshakes) (void)conn->Close();
}

}  // namespace

AgentAPI::AgentAPI(Deps deps) : deps_(std::move(deps)), shared_(std::make_shared<Shared>()) {}

AgentAPI::~AgentAPI() { Close(); }

// Uses `this` only before its first suspension: the loop runs on copies, so the object may go
// while it serves.
asio::awaitable<void> AgentAPI::Start() {
  auto shared = shared_;
  auto backend = std::make_shared<Backend>();
  backend->deps = deps_;
  backend->log = deps_.logger ? deps_.logger : std::make_shared<engine::log::Logger>();
  auto log = backend->log;
  auto state = deps_.listener ? deps_.listener->State() : nullptr;
  if (!state) {
    log->Errorf("error on starting agent api %s", "the listener was not made");
    co_return;
  }

  http::HTTPLogger error_log("AGENT_API_TLS", [log](http::HTTPLogger::Level level, std::string_view message) {
    if (level == http::HTTPLogger::Level::kDebug) {
      log->Debugf("%s", std::string(message));
    } else {
      log->Infof("%s", std::string(message));
    }
  });
  http::ServerOptions options;
  options.tls = true;
  options.error_log = error_log.AsErrorLog();
  auto server = http::Server::Make(std::make_shared<APIHandler>(backend), std::move(options));

  auto ex = co_await asio::this_coro::executor;
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(ex);
  // A copy of the process's socket: the listener stays bound after the server ends.
  boost::system::error_code ec;
  acceptor->assign(state->local.protocol(), ::fcntl(state->fd, F_DUPFD_CLOEXEC, 0), ec);
  if (ec) {
    log->Errorf("error on starting agent api %s", ec.message());
    co_return;
  }
  {
    std::lock_guard lock(shared->mu);
    if (shared->closed) co_return;
    shared->server = server;
    // Close may come from any thread; the acceptor is touched only on its executor.
    shared->close_acceptor = [acceptor] {
      asio::post(acceptor->get_executor(), [acceptor] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
      });
    };
  }

  for (;;) {
    auto socket = co_await bridge::AcceptWithBackoff(*acceptor);
    if (!socket) {
      const bool stopped = [&] {
        std::lock_guard lock(shared->mu);
        return shared->closed;
      }();
      auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (!stopped && cancelled == asio::cancellation_type::none) {
        log->Errorf("error on starting agent api %s", socket.error());
      }
      break;
    }
    boost::system::error_code ignored;
    socket->set_option(asio::ip::tcp::no_delay(true), ignored);
    asio::co_spawn(ex, serveOne(shared, server, state->tls, engine::TcpConn::Make(std::move(*socket))),
                   asio::detached);
  }
  closeShared(*shared);
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

void AgentAPI::Close() { closeShared(*shared_); }

}  // namespace kyr::agent

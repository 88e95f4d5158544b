/*
 * Accepts WebSocket connections on a loopback port and joins each to a new TCP connection to one
 * fixed address. Start opens the listener and launches the accept loop on the acceptor's strand;
 * the loop gives each accepted socket its own serveWS coroutine, which shakes hands, dials and
 * copies. The coroutines share ownership of the Proxy, so it can outlive its Bridge handle. Each
 * connection is registered in peers_, through which Cancel reaches it.
 */
#include "bridge/tcp2ws.h"

#include <cstdlib>
#include <iostream>

#include "bridge/listener.h"
#include "bridge/logger.h"
#include "bridge/pair.h"
#include "bridge/peer_set.h"
#include "bridge/ws_handshake.h"
#include "engine/io/tcp_conn.h"
#include "engine/net/dial.h"

namespace kyr::bridge::tcp2ws {

namespace {

constexpr std::chrono::seconds kKeepAlive{30};
constexpr std::chrono::seconds kCloseLimit{5};
constexpr std::string_view kPath = "/ws";

}  // namespace

// Must be owned by a shared_ptr before Serve or Cancel is called, as both use shared_from_this.
class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  // `acceptor` runs on a strand of `ex`.
  Proxy(const asio::any_io_executor& ex, asio::ip::tcp::acceptor acceptor, std::string tcp_address,
        bool exit_on_error, Options options)
      : ex_(ex),
        acceptor_(std::move(acceptor)),
        address_(EndpointText(acceptor_.local_endpoint())),
        tcp_address_(std::move(tcp_address)),
        exit_on_error_(exit_on_error),
        options_(std::move(options)),
        out_(options_.out ? options_.out : &std::cout),
        logger_(MyLogger::kInfo, "tcp2ws", nullptr, options_.log) {
    // Catches an explicit zero or negative value only; an untouched Options carries ten seconds.
    if (options_.dialTimeout <= std::chrono::nanoseconds::zero()) options_.dialTimeout = std::chrono::seconds(5);
  }

  const std::string& Address() const { return address_; }
  std::size_t Peers() const { return peers_.Size(); }

  void Serve() { asio::co_spawn(acceptor_.get_executor(), serve(shared_from_this()), asio::detached); }

  // Works in two halves: the acceptor is closed on its strand, a little later, while the peers are
  // closed at once on the calling thread. Closing makes the pending accept fail, so serve then
  // runs its error path, including the process exit when exit_on_error_ is set.
  void Cancel() {
    // The captured pointer keeps the Proxy alive until the handler runs, even if the Bridge is
    // gone by then.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      if (!self->acceptor_.is_open()) return;
      boost::system::error_code ec;
      self->acceptor_.close(ec);
      if (ec) PrintLine(*self->out_, "error on closing a websocket listener, error:" + ec.message());
    });
    peers_.CloseAll();
  }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<Proxy> self) {
    for (;;) {
      auto socket = co_await AcceptWithBackoff(self->acceptor_);
      if (!socket) {
        PrintLine(*self->out_, "error on websocket server, " + socket.error().Text());
        boost::system::error_code ec;
        self->acceptor_.close(ec);
        self->peers_.CloseAll();
        if (self->exit_on_error_) {
          if (self->options_.exit) {
            self->options_.exit();
          } else {
            std::cout.flush();
            // Ends the process without running destructors or flushing streams, hence the flush
            // just before.
            std::_Exit(1);
          }
        }
        co_return;
      }
      boost::system::error_code ec;
      // Sends small frames without waiting to gather more; a failure is ignored, as it costs only
      // delay.
      socket->set_option(asio::ip::tcp::no_delay(true), ec);
      auto conn = engine::TcpConn::Make(std::move(*socket));
      auto peer = self->peers_.Open();
      // Open gives null after CloseAll, and Attach fails if CloseAll came between the two calls.
      // The loop goes on so that the next accept reports the closed listener.
      if (!peer || !peer->Attach(conn)) {
        (void)conn->Close();
        continue;
      }
      // Runs on ex_ rather than the strand, so connections do not queue behind the accept loop.
      asio::co_spawn(self->ex_, serveWS(self, std::move(peer), std::move(conn)), asio::detached);
    }
  }

  // One WebSocket connection: handshake, then its TCP connection, then the copies.
  static asio::awaitable<void> serveWS(std::shared_ptr<Proxy> self, std::shared_ptr<Peer> peer,
                                       engine::ConnPtr conn) {
    auto ws = co_await ws::ServerHandshake(conn, kPath, self->options_.ws);
    if (ws) {
      self->logger_.Debug("ServeWS");
      auto target = co_await self->dialTarget();
      if (!target) {
        self->logger_.Infof("new tcp peer failed: %s", target.error().Text().c_str());
        // The handshake has already succeeded, so a failed dial is answered with a closing frame.
        co_await (*ws)->SendClose(kCloseLimit);
      } else if (peer->Attach(*target)) {
        auto source_addr = (*ws)->RemoteAddr().address;
        auto target_addr = (*target)->RemoteAddr().address;
        CopyErrorReporter from_source = [self, source_addr, target_addr](const Error& e) {
          self->logger_.Infof("copy source(%s) => target(%s) failed: %s", source_addr.c_str(), target_addr.c_str(),
                              e.Text().c_str());
        };
        CopyErrorReporter from_target = [self, source_addr, target_addr](const Error& e) {
          self->logger_.Infof("copy target(%s) => source(%s) failed: %s", target_addr.c_str(), source_addr.c_str(),
                              e.Text().c_str());
        };
        // Temporaries stay out of the co_await expression: GCC 12 destroys them twice.
        auto pair = RunPair(*ws, *target, std::move(from_source), std::move(from_target));
        co_await std::move(pair);
      }
    }
    // Failed handshakes and failed dials come here too. Closing ends whatever was attached, and
    // Remove is what lowers the count Peers gives.
    peer->Close();
    self->peers_.Remove(peer);
  }

  asio::awaitable<Result<engine::ConnPtr>> dialTarget() {
    // An empty address does not stop the bridge from starting; it fails each connection here
    // instead.
    if (tcp_address_.empty()) co_return Fail("address is empty");
    // Built outside the co_await: GCC 12 cannot take an initializer list inside a coroutine.
    std::vector<engine::net::DialOption> dial;
    dial.push_back(engine::net::WithTimeout(options_.dialTimeout));
    dial.push_back(engine::net::WithKeepAlive(kKeepAlive));
    auto conn = co_await engine::net::DialContext(tcp_address_, std::move(dial));
    if (!conn) co_return Fail(conn.error().Wrap("cannot connect to tcp backend: "));
    co_return std::move(*conn);
  }

  // Members are initialised in this order: address_ reads acceptor_, and out_ and logger_ read
  // options_, so those must stay first.
  asio::any_io_executor ex_;
  asio::ip::tcp::acceptor acceptor_;  // used on its strand only
  const std::string address_;
  const std::string tcp_address_;
  const bool exit_on_error_;
  Options options_;
  std::ostream* out_;
  MyLogger logger_;
  PeerSet peers_;
};

Bridge::Bridge(std::shared_ptr<Proxy> proxy) : proxy_(std::move(proxy)) {}
// Dropping the handle stops the bridge; coroutines still unwinding keep the Proxy itself until
// they finish.
Bridge::~Bridge() { Cancel(); }
const std::string& Bridge::Address() const { return proxy_->Address(); }
void Bridge::Cancel() { proxy_->Cancel(); }
std::size_t Bridge::Peers() const { return proxy_->Peers(); }

Result<std::shared_ptr<Bridge>> Start(const asio::any_io_executor& ex, std::string tcp_address, bool exit_on_error,
                                      Options options) {
  std::ostream& out = options.out ? *options.out : std::cout;
  // The strand keeps the accept loop and the close in Cancel from touching the acceptor at the
  // same time. Port 0 takes a free port, which Address then tells.
  auto acceptor = ListenTCP(asio::make_strand(ex), "127.0.0.1:0");
  if (!acceptor) {
    PrintLine(out, "error on starting local ws server, " + acceptor.error().Text());
    return Fail(acceptor.error());
  }
  auto proxy = std::make_shared<Proxy>(ex, std::move(*acceptor), std::move(tcp_address), exit_on_error,
                                       std::move(options));
  // Called once the shared_ptr exists, not from the constructor, where shared_from_this would
  // throw.
  proxy->Serve();
  return std::make_shared<Bridge>(std::move(proxy));
}

}  // namespace kyr::bridge::tcp2ws

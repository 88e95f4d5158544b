#include "devserver/tunnel_tcp_proxy.h"

#include "devserver/tunnel_control.h"
#include "devserver/tunnel_listen.h"
#include "devserver/tunnel_public.h"
#include "engine/io/tcp_conn.h"

namespace kyr::devserver {

Result<std::shared_ptr<TcpProxyListener>> TcpProxyListener::Listen(const asio::any_io_executor& ex,
                                                                   const std::string& address, unsigned short port,
                                                                   std::weak_ptr<ControlSession> control,
                                                                   engine::msg::NewProxy proxy) {
  auto acceptor = ListenTcp(ex, address, port);
  if (!acceptor) return Fail(acceptor.error());
  return std::shared_ptr<TcpProxyListener>(
      new TcpProxyListener(std::move(*acceptor), std::move(control), std::move(proxy)));
}

TcpProxyListener::TcpProxyListener(asio::ip::tcp::acceptor acceptor, std::weak_ptr<ControlSession> control,
                                   engine::msg::NewProxy proxy)
    : acceptor_(std::move(acceptor)), port_(acceptor_.local_endpoint().port()), control_(std::move(control)),
      proxy_(std::move(proxy)) {}

void TcpProxyListener::Start() { asio::co_spawn(acceptor_.get_executor(), acceptLoop(shared_from_this()), asio::detached); }

void TcpProxyListener::Close() {
  // On the acceptor's executor, where the accept loop owns it; at once when already there, so
  // that a proxy closed and announced again (a reload) finds its remote port free.
  asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
}

asio::awaitable<void> TcpProxyListener::acceptLoop(std::shared_ptr<TcpProxyListener> self) {
  for (;;) {
    auto [ec, socket] = co_await self->acceptor_.async_accept(kUseTuple);
    if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
    if (ec) {
      co_await BackOffAfterAcceptError();
      continue;
    }
    // Like the tunnel servers this stands in for: small frames go out at once.
    boost::system::error_code nodelay_ec;
    socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
    auto control = self->control_.lock();
    if (!control) co_return;
    auto user = engine::TcpConn::Make(std::move(socket));
    asio::co_spawn(self->acceptor_.get_executor(), ServePublicConn(std::move(control), self->proxy_, std::move(user)),
                   asio::detached);
  }
}

}  // namespace kyr::devserver

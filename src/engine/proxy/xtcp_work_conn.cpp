/*
 * Punches a UDP path to a visitor and serves the one stream that the visitor opens over it. punch
 * takes the steps in a fixed order on a single socket: learn the sid, ask the server for the
 * visitor's address, exchange the sid with the visitor, then build KCP and the multiplexer on top.
 * HandleXTCPWorkConnection logs a failed attempt, or passes the stream on to
 * HandleTCPWorkConnection and closes what is left afterwards.
 */
#include "engine/proxy/xtcp_work_conn.h"

#include <charconv>
#include <optional>
#include <vector>

#include "engine/msg/codec.h"
#include "engine/msg/msg_io.h"
#include "engine/mux/session.h"
#include "engine/net/dial.h"
#include "engine/net/host_port.h"
#include "engine/net/kcp/kcp_dial.h"
#include "engine/proxy/tcp_work_conn.h"

namespace kyr::engine::proxy {
namespace {

using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Answers of the server and the visitor's sid fit in this.
constexpr std::size_t kDatagramBuffer = 1024;
// A stranger on the visitor's path rather than a fault of ours: logged as a warning.
constexpr std::string_view kIncorrectSid = "incorrect sid from visitor";

// The sender is kept with the bytes: it tells the server's answer from other datagrams, and it is
// the address the visitor is answered at.
struct Datagram {
  std::string bytes;
  udp::endpoint from;
};

// Only a view, so the string behind it must outlive the result.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// One datagram, or a failure once `deadline` has passed.
asio::awaitable<Result<Datagram>> receiveBefore(udp::socket& socket, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  // The buffer and the endpoint live in the coroutine frame because the receive writes to them
  // while suspended. The operator below resumes only after both operations have ended, so no
  // cancelled receive can touch them later.
  std::vector<char> buf(kDatagramBuffer);
  udp::endpoint from;
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto received = socket.async_receive_from(asio::buffer(buf), from, kUseTuple);
  auto expired = timer.async_wait(kUseTuple);
  auto either = std::move(received) || std::move(expired);
  auto first = co_await std::move(either);
  if (first.index() == 1) co_return Fail("i/o timeout");
  auto [ec, n] = std::get<0>(first);
  if (ec) co_return Fail("read udp: " + ec.message(), ec);
  co_return Datagram{std::string(buf.data(), n), from};
}

Result<void> sendTo(udp::socket& socket, std::string_view bytes, const udp::endpoint& to) {
  boost::system::error_code ec;
  socket.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  if (ec) return Fail("write udp " + to.address().to_string() + ": " + ec.message(), ec);
  return {};
}

// "1.2.3.4:5" or "[::1]:5", as the server reports the addresses it saw.
Result<udp::endpoint> parseEndpoint(const std::string& address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail("missing port in address " + address);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  unsigned short port = 0;
  const char* end = hp->port.data() + hp->port.size();
  auto [stop, parse_ec] = std::from_chars(hp->port.data(), end, port);
  // The number must fill the whole port text. "80x" stops at the x, "70000" does not fit an
  // unsigned short, and "0" is no port one can send to; all three are refused, as is a host name
  // in place of an IP address.
  if (ec || parse_ec != std::errc() || stop != end || port == 0) return Fail("bad address " + address);
  return udp::endpoint(ip, port);
}

// The stream runs on the session, so both are handed over together and the session must be closed
// last.
struct Punched {
  std::shared_ptr<mux::Session> session;
  ConnPtr stream;
};

// The steps up to the visitor's stream. `work_conn` carries the sid and our report.
asio::awaitable<Result<Punched>> punch(const XtcpHoleSettings& settings, Conn& work_conn, const log::Logger& xl) {
  auto ex = co_await asio::this_coro::executor;

  (void)work_conn.SetReadDeadline(Clock::now() + settings.sid_timeout);
  msg::NatHoleSid sid_msg;
  // The deadline limits the wait for a sid that never comes. It is lifted before the result is
  // looked at, since the connection is used again further on.
  auto read_sid = co_await msg::ReadMsgInto(work_conn, sid_msg);
  (void)work_conn.SetReadDeadline(kNoDeadline);
  if (!read_sid) co_return Fail(read_sid.error().Wrap("read NatHoleSid error: "));
  const std::string sid = sid_msg.Sid;

  udp::resolver resolver(ex);
  const std::string service = std::to_string(settings.server_udp_port);
  auto [resolve_ec, resolved] = co_await resolver.async_resolve(settings.server_addr, service, kUseTuple);
  if (resolve_ec || resolved.empty()) {
    co_return Fail("resolve server UDP addr error: " + (resolve_ec ? resolve_ec.message() : std::string("no address")),
                   resolve_ec);
  }
  // The first address decides the socket's family, and answers are accepted only from exactly this
  // endpoint.
  const udp::endpoint server = resolved.begin()->endpoint();

  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  // Port 0 lets the system choose. Whatever it chooses must stay in use to the end, because the
  // address mapping seen by the server belongs to this port.
  if (!ec) socket.bind(udp::endpoint(server.protocol(), 0), ec);
  if (ec) co_return Fail("listen udp error: " + ec.message(), ec);

  auto question = msg::Pack(msg::NatHoleClient{settings.proxy_name, sid});
  if (!question) co_return Fail(question.error());
  if (auto sent = sendTo(socket, *question, server); !sent) co_return Fail(sent.error());

  // Until the server answers, only its datagrams count; a visitor that is quicker than the
  // server's answer to us keeps its first datagram for later.
  std::optional<Datagram> early;
  msg::NatHoleResp resp;
  // One deadline covers the whole loop, so unrelated datagrams cannot prolong it. With the default
  // 5 s, a stranger's datagram after 3 s leaves 2 s for the server's answer.
  for (auto deadline = Clock::now() + settings.server_answer_timeout;;) {
    auto got = co_await receiveBefore(socket, deadline);
    if (!got) co_return Fail(got.error().Wrap("get NatHoleResp error: "));
    if (got->from != server) {
      // Only the first is kept; later ones from other senders are dropped until the server has
      // answered.
      if (!early) early = std::move(*got);
      continue;
    }
    auto decoded = msg::ReadMsgInto(Bytes(got->bytes), resp);
    if (!decoded) co_return Fail(decoded.error().Wrap("get NatHoleResp error: "));
    break;
  }
  if (!resp.Error.empty()) co_return Fail("NatHoleResp error: " + resp.Error);
  xl.Tracef("get NatHoleResp client address [%s] visitor address [%s]", resp.ClientAddr, resp.VisitorAddr);

  auto visitor = parseEndpoint(resp.VisitorAddr);
  if (!visitor) co_return Fail(visitor.error().Wrap("resolve visitor UDP address error: "));
  // The datagram matters even if it never arrives: sending it makes our NAT expect traffic from
  // the visitor's address.
  if (auto sent = sendTo(socket, sid, *visitor); !sent) co_return Fail(sent.error().Wrap("send sid to visitor error: "));

  const msg::Message detect_ok = msg::NatHoleClientDetectOK{};
  // Goes over the work connection, and only after the datagram to the visitor has been sent.
  if (auto w = co_await msg::WriteMsg(work_conn, detect_ok); !w) {
    co_return Fail(w.error().Wrap("write NatHoleClientDetectOK error: "));
  }

  Datagram from_visitor;
  if (early) {
    from_visitor = std::move(*early);
  } else {
    auto got = co_await receiveBefore(socket, Clock::now() + settings.visitor_timeout);
    if (!got) co_return Fail(got.error().Wrap("get sid from visitor error: "));
    from_visitor = std::move(*got);
  }
  // The early datagram may be from any sender, so this comparison is what ties it to the visitor.
  // The text goes out without a Wrap because the caller recognises it by equality.
  if (from_visitor.bytes != sid) co_return Fail(std::string(kIncorrectSid));
  // Answers the address the datagram really came from, which can differ from the reported one when
  // a NAT picks another port for this path.
  if (auto sent = sendTo(socket, sid, from_visitor.from); !sent) {
    co_return Fail(sent.error().Wrap("write sid back to visitor error: "));
  }
  xl.Infof("nat hole connection make success, sid [%s]", sid);

  // The socket moves into the carrier, so all plain datagrams must have been exchanged before
  // this.
  auto carrier = kcp::NewKCPConnFromUDP(std::move(socket), false, from_visitor.from);
  if (!carrier) co_return Fail(carrier.error().Wrap("create kcp connection from udp connection error: "));

  mux::Config config;
  // UDP gives no sign when the other side disappears; the keep-alive is what notices a dead path.
  config.enable_keepalive = true;
  config.keepalive_interval = std::chrono::seconds(5);
  config.accept_backlog = 256;
  config.connection_write_timeout = std::chrono::seconds(10);
  config.max_stream_window = 256 * 1024;
  // We take the server's role because the visitor is the one to open the stream.
  auto session = mux::Session::Server(*carrier, config, ex);

  // The visitor opens its stream right after the punch; one that never does ends the attempt.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(ex, settings.stream_timeout);
  auto accepted = session->AcceptStream();
  auto expired = timer.async_wait(kUseTuple);
  auto either = std::move(accepted) || std::move(expired);
  auto first = co_await std::move(either);
  // Index 1 is the timer. The session is closed here because the caller receives only the error
  // and has no handle to it.
  if (first.index() == 1) {
    (void)session->Close();
    co_return Fail("accept stream from visitor error: i/o timeout");
  }
  auto stream = std::get<0>(std::move(first));
  if (!stream) {
    (void)session->Close();
    co_return Fail(stream.error().Wrap("accept stream from visitor error: "));
  }
  co_return Punched{std::move(session), std::move(*stream)};
}

}  // namespace

asio::awaitable<void> HandleXTCPWorkConnection(ProxyContext ctx, XtcpHoleSettings settings,
                                               config::LocalSvrConf local_info,
                                               std::shared_ptr<plugin::Plugin> proxy_plugin,
                                               config::BaseProxyConf base_info, BandwidthLimiterPtr limiter,
                                               ConnPtr work_conn, msg::StartWorkConn start) {
  // A reference into ctx, which stays valid because ctx is a by-value parameter held in this
  // coroutine's frame.
  const auto& xl = *ctx.logger;
  auto punched = co_await punch(settings, *work_conn, xl);
  if (!punched) {
    if (punched.error().Text() == kIncorrectSid) {
      xl.Warnf("%s", punched.error());
    } else {
      xl.Errorf("%s", punched.error());
    }
    (void)work_conn->Close();
    co_return;
  }
  // Awaited to its end before the session is closed, as the stream would be cut off otherwise. The
  // original work connection stays open for the same time.
  co_await HandleTCPWorkConnection(ctx, std::move(local_info), std::move(proxy_plugin), std::move(base_info),
                                   std::move(limiter), std::move(punched->stream), settings.secret_key,
                                   std::move(start));
  (void)punched->session->Close();
  (void)work_conn->Close();
}

}  // namespace kyr::engine::proxy

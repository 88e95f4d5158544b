#include "engine/mux/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "engine/io/forwarding_conn.h"
#include "engine/io/reader_writer.h"
#include "engine/io/tcp_conn.h"
#include "engine/mux/errors.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"

namespace kyr::engine::mux {
namespace {

using namespace std::chrono_literals;
using kyr::test::RunCoroutine;

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string frame(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  auto h = EncodeHeader(Header{type, flags, id, len});
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

// With `socket_buffer` set, both sockets get buffers that small, so that writes that do not
// wait often get only a part of a frame out.
std::pair<ConnPtr, ConnPtr> tcpPair(asio::io_context& ioc, int socket_buffer = 0) {
  using asio::ip::tcp;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  if (socket_buffer > 0) {
    for (auto* s : {&client, &server}) {
      s->set_option(asio::socket_base::send_buffer_size(socket_buffer));
      s->set_option(asio::socket_base::receive_buffer_size(socket_buffer));
    }
  }
  return {TcpConn::Make(std::move(client)), TcpConn::Make(std::move(server))};
}

asio::awaitable<std::string> readAll(Stream& s) {
  std::string out;
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Closes the sessions and lets their tasks finish, so that nothing outlives the test.
void shutdown(asio::io_context& ioc, std::initializer_list<std::shared_ptr<Session>> sessions) {
  for (auto& s : sessions) (void)s->Close();
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(200));
}

asio::awaitable<void> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kUseTuple);
}

std::string pattern(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The server echoes every stream back and half-closes when the client has.
asio::awaitable<void> echoServer(std::shared_ptr<Session> server) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await server->AcceptStream();
    if (!s) co_return;
    asio::co_spawn(ex, [](MuxStreamPtr s) -> asio::awaitable<void> {
      std::array<std::byte, 32768> buf;
      for (;;) {
        auto n = co_await s->Read(buf);
        if (!n) break;
        if (!co_await s->Write(std::span(buf).first(*n))) break;
      }
      (void)s->CloseWrite();
    }(*s), asio::detached);
  }
}

class MuxSessionEcho : public ::testing::TestWithParam<int> {};

// Every frame, window update and FIN of many streams both ways must arrive whole and in order,
// also when the socket takes only parts of them at a time.
TEST_P(MuxSessionEcho, ManyConcurrentStreamsEchoWithFlowControl) {
  asio::io_context ioc;
  auto [a, b] = tcpPair(ioc, GetParam());
  auto client = Session::Client(a, {}, ioc.get_executor());
  auto server = Session::Server(b, {}, ioc.get_executor());
  asio::co_spawn(ioc, echoServer(server), asio::detached);
  RunCoroutine(ioc, [](std::shared_ptr<Session> client) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr int kStreams = 16;
    int finished = 0;
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await client->OpenStream();
      CO_ASSERT_TRUE(s);
      EXPECT_EQ((*s)->StreamID(), 1u + 2u * i);  // the client side opens odd ids
      // More than a window each way, so window updates must flow.
      std::size_t size = (i == 0) ? 3 << 20 : 300000 + i * 1000;
      asio::co_spawn(ex, [](MuxStreamPtr s, std::string data, int& finished) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [](MuxStreamPtr s, std::string data) -> asio::awaitable<void> {
          for (std::size_t off = 0; off < data.size(); off += 100000) {
            EXPECT_TRUE(co_await s->Write(bytes(std::string_view(data).substr(off, 100000))));
          }
          EXPECT_TRUE(s->CloseWrite());
        }(s, data), asio::detached);
        std::string got = co_await readAll(*s);
        EXPECT_TRUE(got == data) << "stream " << s->StreamID() << " got " << got.size();
        (void)s->Close();
        ++finished;
      }(*s, pattern(size, i), finished), asio::detached);
    }
    for (int i = 0; i < 3000 && finished < kStreams; ++i) co_await sleepFor(10ms);
    EXPECT_EQ(finished, kStreams);
    auto rtt = co_await client->Ping();
    EXPECT_TRUE(rtt);
  }(client));
  RunCoroutine(ioc, sleepFor(50ms));
  EXPECT_EQ(client->NumStreams(), 0u);
  EXPECT_EQ(server->NumStreams(), 0u);
  shutdown(ioc, {client, server});
}

INSTANTIATE_TEST_SUITE_P(SocketBuffers, MuxSessionEcho, ::testing::Values(0, 65536),
                         [](const auto& info) { return info.param ? "Small" : "Default"; });

TEST(MuxSession, ResetBacklogGoAwayAndClose) {
  asio::io_context ioc;
  auto [a, b] = kyr::test::MakeStreamPair(ioc.get_executor());
  Config small;
  small.accept_backlog = 1;
  auto client = Session::Client(a, {}, ioc.get_executor());
  auto server = Session::Server(b, small, ioc.get_executor());
  RunCoroutine(ioc, [](std::shared_ptr<Session> client, std::shared_ptr<Session> server) -> asio::awaitable<void> {
    auto s1 = co_await client->OpenStream();
    auto s2 = co_await client->OpenStream();  // beyond the server's backlog: refused
    CO_ASSERT_TRUE(s1 && s2);
    std::array<std::byte, 4> buf;
    auto r = co_await (*s2)->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "connection reset");
    auto w = co_await (*s2)->Write(bytes("x"));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "connection reset");

    auto accepted = co_await server->AcceptStream();
    CO_ASSERT_TRUE(accepted);
    // A deadline ends a read that nothing answers.
    (void)(*accepted)->SetReadDeadline(Clock::now() + 30ms);
    auto timed = co_await (*accepted)->Read(buf);
    CO_ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().Text(), "i/o deadline reached");

    CO_ASSERT_TRUE(server->GoAway());
    co_await sleepFor(20ms);
    auto refused = co_await client->OpenStream();
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "remote end is not accepting connections");

    // Closing the session fails the streams' pending and later operations.
    auto ex = co_await asio::this_coro::executor;
    Result<std::size_t> pending = 0;
    bool done = false;
    asio::co_spawn(ex, [](MuxStreamPtr s, Result<std::size_t>& out, bool& done) -> asio::awaitable<void> {
      std::array<std::byte, 4> buf;
      out = co_await s->Read(buf);
      done = true;
    }(*s1, pending, done), asio::detached);
    co_await sleepFor(10ms);
    (void)client->Close();
    co_await sleepFor(20ms);
    EXPECT_TRUE(done);
    EXPECT_FALSE(pending);
    auto after = co_await (*s1)->Write(bytes("x"));
    CO_ASSERT_FALSE(after);
    EXPECT_EQ(after.error().Text(), "session shutdown");
    co_await sleepFor(20ms);
    EXPECT_TRUE(server->IsClosed());  // the peer saw the connection end
  }(client, server));
  shutdown(ioc, {client, server});
}

// A scripted peer sends raw frames; the session must close with the right reason.
TEST(MuxSession, BadFramesCloseTheSessionWithTheirError) {
  auto header = [](std::uint8_t version, std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
    auto h = EncodeHeader(Header{FrameType(type), flags, id, len});
    h[0] = std::byte(version);
    return std::string(reinterpret_cast<const char*>(h.data()), h.size());
  };
  struct Case { const char* name; std::string wire; const char* reason; bool expect_goaway; };
  std::vector<Case> cases = {
      {"unknown type", header(0, 7, 0, 0, 0), "invalid msg type", true},
      {"bad version", header(1, 0, 0, 1, 0), "invalid protocol version", true},
      {"window overflow", header(0, 1, kFlagSyn, 2, 0) + header(0, 0, 0, 2, kInitialStreamWindow + 1) +
                              std::string(kInitialStreamWindow + 1, 'x'),
       "recv window exceeded", true},
      {"duplicate stream", header(0, 1, kFlagSyn, 2, 0) + header(0, 1, kFlagSyn, 2, 0), "duplicate stream initiated", true},
      // Ids of the client's parity are the client's to open: taking one would cross-wire the
      // client's next stream with the peer's.
      {"stream of our parity", header(0, 1, kFlagSyn, 3, 0), "invalid stream id", true},
      {"data opening stream 0", header(0, 0, kFlagSyn, 0, 2) + "hi", "invalid stream id", true},
      {"stops mid-frame", header(0, 1, kFlagSyn, 2, 0) + header(0, 0, 0, 2, 100) + "abc", "unexpected EOF", false},
      {"stops mid-header", std::string("\0\0\0", 3), "unexpected EOF", false},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    auto [a, b] = kyr::test::MakeStreamPair(ioc.get_executor(), {.capacity = 1 << 20});
    auto session = Session::Client(a, {}, ioc.get_executor());
    RunCoroutine(ioc, [](ConnPtr peer, std::shared_ptr<Session> session, Case c) -> asio::awaitable<void> {
      (void)co_await peer->Write(bytes(c.wire));
      if (!c.expect_goaway) (void)peer->Close();
      for (int i = 0; i < 200 && !session->IsClosed(); ++i) co_await sleepFor(5ms);
      EXPECT_TRUE(session->IsClosed()) << c.name;
      EXPECT_EQ(session->CloseReason().Text(), c.reason) << c.name;
      if (c.expect_goaway) {
        std::string got = co_await readAll(*peer);
        auto goaway = EncodeHeader(Header{FrameType::kGoAway, 0, 0, kGoAwayProtoErr});
        EXPECT_NE(got.find(std::string(reinterpret_cast<const char*>(goaway.data()), goaway.size())), std::string::npos)
            << c.name;
      }
    }(b, session, c));
    shutdown(ioc, {session});
  }
}

TEST(MuxSession, KeepaliveClosesSessionWhenPeerNeverAnswers) {
  asio::io_context ioc;
  auto [a, b] = kyr::test::MakeStreamPair(ioc.get_executor());
  Config cfg;
  cfg.keepalive_interval = 20ms;
  cfg.connection_write_timeout = 50ms;
  auto session = Session::Client(a, cfg, ioc.get_executor());
  RunCoroutine(ioc, [](ConnPtr peer, std::shared_ptr<Session> session) -> asio::awaitable<void> {
    std::array<std::byte, 12> ping;
    CO_ASSERT_TRUE(co_await ReadFull(*peer, ping));  // a ping arrives and is never answered
    EXPECT_EQ(std::to_integer<int>(ping[1]), int(FrameType::kPing));
    for (int i = 0; i < 100 && !session->IsClosed(); ++i) co_await sleepFor(5ms);
    EXPECT_EQ(session->CloseReason().Text(), "keepalive timeout");
  }(b, session));
  shutdown(ioc, {session});
}

TEST(MuxSession, HalfCloseLetsThePeerAnswerAfterOurFin) {
  asio::io_context ioc;
  auto [a, b] = kyr::test::MakeStreamPair(ioc.get_executor());
  auto client = Session::Client(a, {}, ioc.get_executor());
  auto server = Session::Server(b, {}, ioc.get_executor());
  RunCoroutine(ioc, [](std::shared_ptr<Session> client, std::shared_ptr<Session> server) -> asio::awaitable<void> {
    auto s = co_await client->OpenStream();
    CO_ASSERT_TRUE(s);
    CO_ASSERT_TRUE(co_await (*s)->Write(bytes("question")));
    CO_ASSERT_TRUE((*s)->CloseWrite());
    auto peer = co_await server->AcceptStream();
    CO_ASSERT_TRUE(peer);
    EXPECT_EQ(co_await readAll(**peer), "question");
    CO_ASSERT_TRUE(co_await (*peer)->Write(bytes("answer")));
    CO_ASSERT_TRUE((*peer)->Close());
    EXPECT_EQ(co_await readAll(**s), "answer");
    auto late = co_await (*s)->Write(bytes("x"));
    CO_ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Text(), "stream closed");
    co_await sleepFor(10ms);
    EXPECT_EQ(client->NumStreams(), 0u);
    EXPECT_EQ(server->NumStreams(), 0u);
  }(client, server));
  shutdown(ioc, {client, server});
}

// Write hands the data to the session; closing the session right after must still deliver it.
TEST(MuxSession, CloseStillSendsWhatStreamsWrote) {
  asio::io_context ioc;
  auto [a, b] = tcpPair(ioc);
  auto client = Session::Client(a, {}, ioc.get_executor());
  auto server = Session::Server(b, {}, ioc.get_executor());
  RunCoroutine(ioc, [](std::shared_ptr<Session> client, std::shared_ptr<Session> server) -> asio::awaitable<void> {
    std::string data = pattern(200000, 7);  // within one window: Write does not wait for the peer
    auto s = co_await client->OpenStream();
    CO_ASSERT_TRUE(s);
    CO_ASSERT_TRUE(co_await (*s)->Write(bytes(data)));
    (void)client->Close();
    auto peer = co_await server->AcceptStream();
    CO_ASSERT_TRUE(peer);
    std::string got = co_await readAll(**peer);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    for (int i = 0; i < 100 && !server->IsClosed(); ++i) co_await sleepFor(5ms);
    EXPECT_TRUE(server->IsClosed());
  }(client, server));
  shutdown(ioc, {client, server});
}


// A reader waiting for data lends its buffer to the session; once that read is cancelled the
// buffer is gone, and data arriving later must go to the next read, whole and in order.
TEST(MuxSession, CancelledReadLeavesLaterDataToTheNextRead) {
  asio::io_context ioc;
  auto [a, b] = tcpPair(ioc);
  auto client = Session::Client(a, {}, ioc.get_executor());
  auto server = Session::Server(b, {}, ioc.get_executor());
  asio::cancellation_signal cancel;
  RunCoroutine(ioc, [](std::shared_ptr<Session> client, std::shared_ptr<Session> server,
                       asio::cancellation_signal& cancel) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await client->OpenStream();
    CO_ASSERT_TRUE(s);
    CO_ASSERT_TRUE(co_await (*s)->Write(bytes("a")));
    auto peer = co_await server->AcceptStream();
    CO_ASSERT_TRUE(peer);
    std::array<std::byte, 1> first;
    CO_ASSERT_TRUE(co_await (*peer)->Read(first));
    bool ended = false;
    asio::co_spawn(ex, [](MuxStreamPtr s) -> asio::awaitable<void> {
      auto buf = std::make_unique<std::array<std::byte, 4096>>();
      (void)co_await s->Read(*buf);
      ADD_FAILURE() << "the read was not cancelled";
    }(*peer), asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr) { ended = true; }));
    co_await sleepFor(10ms);
    cancel.emit(asio::cancellation_type::terminal);
    for (int i = 0; i < 100 && !ended; ++i) co_await sleepFor(1ms);
    CO_ASSERT_TRUE(ended);
    std::string data = pattern(200000, 3);  // within one window: Write does not wait for the peer
    CO_ASSERT_TRUE(co_await (*s)->Write(bytes(data)));
    CO_ASSERT_TRUE((*s)->CloseWrite());
    EXPECT_TRUE(co_await readAll(**peer) == data);
  }(client, server, cancel));
  shutdown(ioc, {client, server});
}

// Bodies are copied or lent by size, and over TCP a stream that finds the connection idle writes
// its frame itself; each way, a Write alone (nothing else wakes the writer) must reach the peer
// whole, and one larger than the window must wait for the peer's updates.
TEST(MuxSession, WritesOfEverySizeArriveWithNothingElseGoingOn) {
  for (const char* kind : {"tcp", "pipe"}) {
    for (std::size_t size : {std::size_t{5}, std::size_t{20000}, std::size_t{700000}}) {
      asio::io_context ioc;
      auto [a, b] = std::string(kind) == "tcp" ? tcpPair(ioc) : kyr::test::MakeStreamPair(ioc.get_executor());
      Config quiet;
      quiet.enable_keepalive = false;
      auto client = Session::Client(a, quiet, ioc.get_executor());
      auto server = Session::Server(b, quiet, ioc.get_executor());
      RunCoroutine(ioc, [](std::shared_ptr<Session> client, std::shared_ptr<Session> server,
                           std::size_t size) -> asio::awaitable<void> {
        auto s = co_await client->OpenStream();
        CO_ASSERT_TRUE(s);
        auto peer = co_await server->AcceptStream();
        CO_ASSERT_TRUE(peer);
        co_await sleepFor(20ms);  // the open handshake is over: the writer sleeps
        std::string data = pattern(size, static_cast<unsigned>(size));
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [](MuxStreamPtr s, std::string data) -> asio::awaitable<void> {
          auto n = co_await s->Write(bytes(data));
          EXPECT_EQ(n.value_or(0), data.size());
        }(*s, data), asio::detached);
        std::string got;
        std::array<std::byte, 65536> buf;
        while (got.size() < data.size()) {
          auto n = co_await (*peer)->Read(buf);
          CO_ASSERT_TRUE(n);
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        EXPECT_TRUE(got == data) << size;
      }(client, server, size), 10s);
      shutdown(ioc, {client, server});
    }
  }
}

// Large bodies go straight into a waiting reader's buffer, with only a little read ahead; the
// frames after them may be small, for another stream, or find no reader waiting. Whatever the
// mix of write and read sizes, each stream must get its bytes whole and in order.
TEST(MuxSession, MixedFrameSizesReachReadersOfAnySize) {
  asio::io_context ioc;
  auto [a, b] = tcpPair(ioc);
  auto client = Session::Client(a, {}, ioc.get_executor());
  auto server = Session::Server(b, {}, ioc.get_executor());
  RunCoroutine(ioc, [](std::shared_ptr<Session> client, std::shared_ptr<Session> server) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::vector<std::size_t> sizes = {70000, 5, 100000, 12, 1, 65536, 3000, 200000, 17000, 40};
    std::vector<std::string> sent;
    std::vector<MuxStreamPtr> readers;
    for (unsigned k = 0; k < 2; ++k) {
      auto s = co_await client->OpenStream();
      CO_ASSERT_TRUE(s);
      std::string data;
      for (std::size_t i = 0; i < sizes.size(); ++i) data += pattern(sizes[(i + k) % sizes.size()], 100 * k + i);
      sent.push_back(data);
      asio::co_spawn(ex, [](MuxStreamPtr s, std::vector<std::size_t> sizes, std::string data, unsigned k) -> asio::awaitable<void> {
        std::size_t at = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
          auto n = sizes[(i + k) % sizes.size()];
          EXPECT_TRUE(co_await s->Write(bytes(std::string_view(data).substr(at, n))));
          at += n;
          if (i % 3 == k) co_await sleepFor(2ms);  // now and then the reader waits first
        }
        EXPECT_TRUE(s->CloseWrite());
      }(*s, sizes, data, k), asio::detached);
      auto r = co_await server->AcceptStream();
      CO_ASSERT_TRUE(r);
      readers.push_back(*r);
    }
    int done = 0;
    std::vector<std::string> got(2);
    for (unsigned k = 0; k < 2; ++k) {
      asio::co_spawn(ex, [](MuxStreamPtr r, std::string& out, int& done, unsigned k) -> asio::awaitable<void> {
        std::vector<std::byte> buf(70000);
        const std::size_t reads[] = {1000, 70000, 7, 65536, 20000};
        for (std::size_t i = 0;; ++i) {
          if (i % 4 == k) co_await sleepFor(1ms);  // now and then data waits for the reader
          auto n = co_await r->Read(std::span(buf).first(reads[i % 5]));
          if (!n) break;
          out.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        ++done;
      }(readers[k], got[k], done, k), asio::detached);
    }
    for (int i = 0; i < 1000 && done < 2; ++i) co_await sleepFor(5ms);
    CO_ASSERT_TRUE(done == 2);
    for (unsigned k = 0; k < 2; ++k) {
      EXPECT_EQ(got[k].size(), sent[k].size());
      EXPECT_TRUE(got[k] == sent[k]) << "stream " << k;
    }
  }(client, server));
  shutdown(ioc, {client, server});
}

// A Write may lend its buffer to the connection; cancelling it must neither cut a frame short
// on the wire nor end the Write while its buffer is still in use: the peer sees a prefix of
// the data made of whole frames, then what the stream writes next.
TEST(MuxSession, CancelledWriteLeavesWholeFramesAndALiveSession) {
  for (int delay_ms : {0, 1, 5}) {
    asio::io_context ioc;
    auto [a, b] = tcpPair(ioc);
    auto client = Session::Client(a, {}, ioc.get_executor());
    auto server = Session::Server(b, {}, ioc.get_executor());
    asio::cancellation_signal cancel;
    RunCoroutine(ioc, [](std::shared_ptr<Session> client, std::shared_ptr<Session> server,
                         asio::cancellation_signal& cancel, int delay_ms) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto s = co_await client->OpenStream();
      CO_ASSERT_TRUE(s);
      auto peer = co_await server->AcceptStream();
      CO_ASSERT_TRUE(peer);
      std::string data = pattern(3 << 20, 11);  // far beyond the window: the Write waits
      bool ended = false;
      asio::co_spawn(ex, [](MuxStreamPtr s, std::string data) -> asio::awaitable<void> {
        (void)co_await s->Write(bytes(data));
      }(*s, data), asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr) { ended = true; }));
      co_await sleepFor(std::chrono::milliseconds(delay_ms));
      cancel.emit(asio::cancellation_type::terminal);
      std::string got;
      std::array<std::byte, 65536> buf;
      for (int i = 0; i < 500 && !ended; ++i) {
        // Reading gives the window back, so a Write held by its lent bytes can finish.
        (void)(*peer)->SetReadDeadline(Clock::now() + 2ms);
        auto n = co_await (*peer)->Read(buf);
        if (n) got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      CO_ASSERT_TRUE(ended);
      asio::co_spawn(ex, [](MuxStreamPtr s) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await s->Write(bytes("tail")));  // waits for the window our reads give back
        EXPECT_TRUE(s->CloseWrite());
      }(*s), asio::detached);
      (void)(*peer)->SetReadDeadline(kNoDeadline);
      got += co_await readAll(**peer);
      CO_ASSERT_TRUE(got.size() >= 4u);
      EXPECT_EQ(got.substr(got.size() - 4), "tail");
      std::string prefix = got.substr(0, got.size() - 4);
      EXPECT_TRUE(prefix == data.substr(0, prefix.size())) << prefix.size();
      EXPECT_FALSE(client->IsClosed());
      EXPECT_FALSE(server->IsClosed());
    }(client, server, cancel, delay_ms));
    shutdown(ioc, {client, server});
  }
}

// A side that never accepts (the tunnel's client) resets every stream the peer opens at once
// and keeps none of their data, however many the peer opens and whatever it sends on them;
// its own streams still open.
TEST(MuxSession, ASideThatNeverAcceptsResetsThePeersStreamsAndHoldsNothing) {
  asio::io_context ioc;
  auto [a, b] = kyr::test::MakeStreamPair(ioc.get_executor(), {.capacity = 4 << 20});
  auto client = Session::Client(a, Config::ForTunnel(60s), ioc.get_executor());
  RunCoroutine(ioc, [](ConnPtr peer, std::shared_ptr<Session> client) -> asio::awaitable<void> {
    constexpr std::uint32_t kStreams = 300;  // beyond the accept backlog
    const std::string body(16 * 1024, 'x');
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      std::uint32_t id = 2 + 2 * i;
      auto opening = frame(FrameType::kWindowUpdate, kFlagSyn, id, 0) +
                     frame(FrameType::kData, 0, id, static_cast<std::uint32_t>(body.size())) + body;
      CO_ASSERT_TRUE(co_await peer->Write(bytes(opening)));
    }
    std::set<std::uint32_t> reset;
    HeaderBytes raw;
    while (reset.size() < kStreams) {
      (void)peer->SetReadDeadline(Clock::now() + 5s);
      auto read = co_await ReadFull(*peer, raw);
      CO_ASSERT_TRUE(read);
      auto h = DecodeHeader(raw);
      CO_ASSERT_TRUE(h);
      if (h->type == FrameType::kWindowUpdate && h->flags == kFlagRst) reset.insert(h->stream_id);
    }
    EXPECT_EQ(*reset.begin(), 2u);
    EXPECT_EQ(*reset.rbegin(), 2 * kStreams);
    EXPECT_EQ(client->NumStreams(), 0u);
    EXPECT_FALSE(client->IsClosed());

    auto own = co_await client->OpenStream();
    CO_ASSERT_TRUE(own);
    CO_ASSERT_TRUE(co_await (*own)->Write(bytes("ok")));
    HeaderBytes syn;
    CO_ASSERT_TRUE(co_await ReadFull(*peer, syn));
    EXPECT_EQ(DecodeHeader(syn)->stream_id, 1u);
  }(b, client));
  shutdown(ioc, {client});
}

// Lets the session read no more than a frame header at a time, and once armed holds its next
// read of what has already arrived until released: the moment the read loop fills a waiting
// reader's buffer can then be lined up with that reader giving up.
class GatedConn final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;

  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [this] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    return inner()->Read(buf.first(std::min(buf.size(), kHeaderSize)));
  }
  Result<std::size_t> ReadAvailable(std::span<const std::span<std::byte>> pieces) override {
    {
      std::unique_lock lock(mu_);
      if (armed_) {
        armed_ = false;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
    }
    return inner()->ReadAvailable(pieces);
  }
  bool ReadsWithoutWaiting() const override { return true; }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
  bool released_ = false;
};

// The read loop may fill a waiting Read's buffer while that Read is being cancelled on another
// thread; the bytes must then reach the next Read, in order.
TEST(MuxSession, BytesFilledIntoACancelledReadGoToTheNextRead) {
  asio::io_context ioc;
  auto [a, b] = tcpPair(ioc);
  auto gated = std::make_shared<GatedConn>(b);
  ConnPtr peer = a;
  Config quiet;
  quiet.enable_keepalive = false;
  auto server = Session::Server(gated, quiet, ioc.get_executor());
  // Two threads: one may wait inside the read loop while the other runs the Read.
  struct Threads {
    asio::io_context& ioc;
    std::shared_ptr<Session> session;
    std::shared_ptr<GatedConn> gate;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> all;
    ~Threads() {
      gate->Release();
      (void)session->Close();
      work.reset();
      for (auto& t : all) t.join();
    }
  } threads{ioc, server, gated};
  for (int i = 0; i < 2; ++i) threads.all.emplace_back([&ioc] { ioc.run(); });

  auto send = [&](std::string wire) {
    asio::co_spawn(ioc, [](ConnPtr peer, std::string wire) -> asio::awaitable<bool> {
      co_return (co_await peer->Write(bytes(wire))).has_value();
    }(peer, std::move(wire)), asio::use_future).get();
  };
  send(frame(FrameType::kWindowUpdate, kFlagSyn, 1, 0));
  auto accepted = asio::co_spawn(ioc, server->AcceptStream(), asio::use_future).get();
  ASSERT_TRUE(accepted);
  MuxStreamPtr stream = *accepted;

  asio::cancellation_signal cancel;
  std::string first_read;  // what the cancelled Read got, if it got anything before giving up
  std::promise<void> ended;
  asio::co_spawn(ioc, [](MuxStreamPtr s, std::string& out) -> asio::awaitable<void> {
    std::array<std::byte, 64> buf;
    auto n = co_await s->Read(buf);
    if (n) out.assign(reinterpret_cast<const char*>(buf.data()), *n);
  }(stream, first_read), asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
  std::this_thread::sleep_for(20ms);  // the Read waits with its buffer

  gated->Arm();
  send(frame(FrameType::kData, 0, 1, 5) + "hello");
  bool held = gated->WaitHeld();  // the read loop is about to fill the Read's buffer
  EXPECT_TRUE(held);
  asio::post(ioc, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  std::this_thread::sleep_for(50ms);  // the Read gives up and waits for the fill to end
  gated->Release();
  EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);

  send(frame(FrameType::kData, kFlagFin, 1, 6) + " world");
  auto rest = asio::co_spawn(ioc, [](MuxStreamPtr s) -> asio::awaitable<std::string> {
    co_return co_await readAll(*s);
  }(stream), asio::use_future);
  ASSERT_EQ(rest.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first_read + rest.get(), "hello world");
}

}  // namespace
}  // namespace kyr::engine::mux

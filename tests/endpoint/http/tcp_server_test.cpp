// The server on a real TCP listener, driven by curl.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "endpoint/http/gzip.h"
#include "endpoint/http/server.h"
#include "engine/io/tcp_conn.h"
#include "support/output_process.h"
#include "support/http_test_client.h"
#include "support/run_coroutine.h"
#include "support/temp_dir.h"

namespace kyr::endpoint::http {
namespace {

class TcpServerTest : public ::testing::Test {
 protected:
  void Start(HandlerPtr handler) {
    server_ = Server::Make(std::move(handler));
    asio::ip::tcp::acceptor acceptor(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    base_ = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    asio::co_spawn(ioc_, server_->Serve(std::move(acceptor)), [this](std::exception_ptr, Result<void> r) {
      serve_result_ = r;
      serve_ended_ = true;
    });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    if (server_) server_->Close();
    guard_.reset();
    for (auto& t : threads_) t.join();
    if (server_) {
      EXPECT_TRUE(serve_ended_);
      EXPECT_TRUE(serve_result_.has_value());
    }
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  std::shared_ptr<Server> server_;
  std::string base_;
  bool serve_ended_ = false;
  Result<void> serve_result_;
};

TEST_F(TcpServerTest, CurlReusesTheConnectionAndStreamsBodiesBothWays) {
  std::mutex mu;
  std::set<std::string> clients;
  Start(Gzip(HandlerFunc([&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      clients.insert(req.remote_addr.address);
    }
    // Streams the body back through a small buffer, as a proxy would.
    std::size_t total = 0;
    std::byte buf[1000];
    for (;;) {
      auto n = co_await req.body->Read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    w.Header().set(bhttp::field::content_type, "text/plain");
    co_await w.WriteString(std::string(req.Target()) + " got " + std::to_string(total) + "\n");
    co_await w.WriteString(std::string(2000, '.') + "\n");
  })));

  test::TempDir dir;
  std::string upload = (dir.Path() / "upload.bin").string();
  std::ofstream(upload) << std::string(3 << 20, 'u');
  std::string out = test::ShellOutput("curl -sS --compressed " + base_ + "/a " + base_ + "/b?x=1 " +
                               "-H 'Transfer-Encoding: chunked' --data-binary @" + upload + " 2>&1");
  std::string dots(2000, '.');
  EXPECT_EQ(out, "/a got 3145728\n" + dots + "\n/b?x=1 got 3145728\n" + dots + "\n");
  EXPECT_EQ(clients.size(), 1u) << "curl should reuse one connection";

  // Without --compressed the same response comes plain.
  std::string headers = test::ShellOutput("curl -sS -D - -o /dev/null " + base_ + "/c 2>&1");
  EXPECT_EQ(headers.find("Content-Encoding"), std::string::npos) << headers;
}

// Answers are written at once as far as the socket takes them; the rest must follow in order
// once the client reads again, whether framed by a length or chunked.
TEST_F(TcpServerTest, LargeAnswersToAClientThatReadsLateArriveWhole) {
  std::string body(6 << 20, 0);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  Start(HandlerFunc([&body](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (req.Path() == "/length") w.Header().set(bhttp::field::content_length, std::to_string(body.size()));
    // Pieces below and above the server's send threshold.
    for (std::size_t at = 0, i = 0; at < body.size(); ++i) {
      std::size_t n = std::min<std::size_t>(body.size() - at, i % 2 ? 3000 : 200000);
      if (!co_await w.WriteString(std::string_view(body).substr(at, n))) co_return;
      at += n;
    }
  }));
  asio::io_context client_ioc;
  asio::ip::tcp::socket socket(client_ioc);
  socket.open(asio::ip::tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  socket.connect({asio::ip::make_address("127.0.0.1"),
                  static_cast<unsigned short>(std::stoi(base_.substr(base_.rfind(':') + 1)))});
  test::HttpTestClient client(engine::TcpConn::Make(std::move(socket)));
  test::RunCoroutine(client_ioc, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n"
                                     "GET /length HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The server fills the socket buffers and has to wait for the rest.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await pause.async_wait(kUseTuple);
    auto chunked = co_await client.Receive();
    EXPECT_TRUE(chunked && chunked->chunked);
    EXPECT_TRUE(chunked && chunked->body == body);
    auto length = co_await client.Receive();
    EXPECT_TRUE(length && !length->chunked && length->Field("Content-Length") == std::to_string(body.size()));
    EXPECT_TRUE(length && length->body == body);
  }(), std::chrono::seconds(20));
}

// Pipelined requests take turns with other connections: a client that sends hundreds at once
// does not hold up another client's single request until all of them are answered.
TEST(TcpServerFairness, PipelinedRequestsTakeTurnsWithOtherConnections) {
  asio::io_context ioc(1);
  std::vector<std::string> served;
  auto server = Server::Make(HandlerFunc([&served](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    served.emplace_back(req.Path());
    co_await WriteResponse(w, "ok");
  }));
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto endpoint = acceptor.local_endpoint();
  asio::co_spawn(ioc, server->Serve(std::move(acceptor)), asio::detached);

  // Both clients are connected and have sent everything before the server runs.
  asio::io_context client_ioc;
  asio::ip::tcp::socket busy(client_ioc), single(client_ioc);
  busy.connect(endpoint);
  std::string batch;
  for (int i = 0; i < 300; ++i) batch += "GET /busy HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(busy, asio::buffer(batch));
  single.connect(endpoint);
  asio::write(single, asio::buffer(std::string_view("GET /single HTTP/1.1\r\nHost: x\r\n\r\n")));

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (served.size() < 301 && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(std::chrono::milliseconds(50));
  server->Close();
  ioc.run_for(std::chrono::milliseconds(200));
  ASSERT_EQ(served.size(), 301u);
  auto at = std::find(served.begin(), served.end(), "/single") - served.begin();
  EXPECT_LT(at, 10) << "the single request waited for " << at << " pipelined ones";
}

}  // namespace
}  // namespace kyr::endpoint::http

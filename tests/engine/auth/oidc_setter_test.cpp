#include "engine/auth/oidc_setter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "support/run_coroutine.h"

namespace kyr::engine::auth {
namespace {

// A token endpoint on a loopback port: answers each request with the next canned response
// and keeps the requests it saw.
class TokenEndpoint {
 public:
  explicit TokenEndpoint(std::deque<std::string> responses)
      : responses_(std::move(responses)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TokenEndpoint() {
    // A blocked accept does not notice a close, so a last connection of our own wakes it.
    stopping_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket wake(ioc_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/token"; }
  const std::vector<std::string>& Requests() const { return requests_; }

 private:
  void serve() {
    while (!responses_.empty()) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      std::string request;
      std::size_t header_end = std::string::npos;
      std::size_t length = 0;
      char buf[4096];
      while (header_end == std::string::npos || request.size() < header_end + 4 + length) {
        std::size_t n = socket.read_some(asio::buffer(buf), ec);
        if (ec) return;
        request.append(buf, n);
        if (header_end == std::string::npos && (header_end = request.find("\r\n\r\n")) != std::string::npos) {
          auto at = request.find("Content-Length: ");
          if (at != std::string::npos) length = std::stoul(request.substr(at + 16));
        }
      }
      requests_.push_back(request);
      std::string body = responses_.front();
      responses_.pop_front();
      asio::write(socket, asio::buffer(body), ec);
    }
  }

  std::deque<std::string> responses_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::string> requests_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::string httpResponse(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

config::OidcClientConfig oidcConfig(const std::string& url) {
  return {.OidcClientID = "agent", .OidcClientSecret = "s&cret", .OidcAudience = "tunnel",
          .OidcTokenEndpointURL = url, .OidcAdditionalEndpointParams = {{"resource", "a b"}}};
}

// One io_context for the whole test, as in the agent: completions of the token requests
// must find the context they were started from.
asio::io_context& testContext() {
  static asio::io_context ioc;
  return ioc;
}

template <typename T>
T run(asio::awaitable<T> task) {
  return kyr::test::RunCoroutine(testContext(), std::move(task));
}

TEST(OidcSetter, PutsAFreshTokenIntoEachKeyedMessage) {
  TokenEndpoint endpoint({httpResponse("200 OK", R"({"access_token":"tok-1","token_type":"bearer"})"),
                          httpResponse("200 OK", R"({"access_token":"tok-2","token_type":"bearer"})")});
  OidcAuthProvider setter({.AuthenticationMethod = "oidc", .AuthenticateHeartBeats = true}, oidcConfig(endpoint.Url()));
  msg::Login login{.Timestamp = 5};
  msg::Ping ping;
  msg::NewWorkConn conn;
  ASSERT_TRUE(run(setter.SetLogin(login)).has_value());
  ASSERT_TRUE(run(setter.SetPing(ping)).has_value());
  ASSERT_TRUE(run(setter.SetNewWorkConn(conn)).has_value());  // flag off: no request
  EXPECT_EQ(login, (msg::Login{.PrivilegeKey = "tok-1", .Timestamp = 5}));
  EXPECT_EQ(ping, (msg::Ping{.PrivilegeKey = "tok-2"}));
  EXPECT_EQ(conn, msg::NewWorkConn{});

  ASSERT_EQ(endpoint.Requests().size(), 2u);
  const std::string& request = endpoint.Requests()[0];
  EXPECT_TRUE(request.starts_with("POST /token HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Authorization: Basic YWdlbnQ6cyUyNmNyZXQ=\r\n"), std::string::npos) << request;
  EXPECT_TRUE(request.ends_with("\r\n\r\ngrant_type=client_credentials&resource=a+b&scope=tunnel")) << request;
}

TEST(OidcSetter, RetriesWithFormCredentialsThenReportsFailure) {
  TokenEndpoint endpoint({httpResponse("401 Unauthorized", R"({"error":"invalid_client"})"),
                          httpResponse("200 OK", R"({"access_token":"tok"})"),
                          httpResponse("400 Bad Request", R"({"error":"invalid_client"})"),
                          httpResponse("400 Bad Request", R"({"error":"invalid_client"})")});
  OidcAuthProvider setter({.AuthenticationMethod = "oidc", .AuthenticateNewWorkConns = true},
                          oidcConfig(endpoint.Url()));
  msg::NewWorkConn conn;
  ASSERT_TRUE(run(setter.SetNewWorkConn(conn)).has_value());
  EXPECT_EQ(conn.PrivilegeKey, "tok");
  ASSERT_EQ(endpoint.Requests().size(), 2u);
  EXPECT_NE(endpoint.Requests()[1].find("client_id=agent&client_secret=s%26cret"), std::string::npos);

  msg::Login login;
  auto r = run(setter.SetLogin(login));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "couldn't generate OIDC token for login: cannot fetch token: 400\nResponse: "
                              R"({"error":"invalid_client"})");
  EXPECT_EQ(login.PrivilegeKey, "");
}

TEST(OidcSetter, UnreachableEndpointFailsTheCall) {
  // A port that was free a moment ago and has no listener now.
  asio::io_context ioc;
  asio::ip::tcp::acceptor probe(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/token";
  probe.close();
  OidcAuthProvider setter({.AuthenticationMethod = "oidc"}, oidcConfig(url));
  msg::Login login;
  auto r = run(setter.SetLogin(login));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("couldn't generate OIDC token for login: Post \"" + url + "\": "))
      << r.error().Text();
}

}  // namespace
}  // namespace kyr::engine::auth

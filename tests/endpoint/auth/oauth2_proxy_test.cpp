#include "endpoint/auth/oauth2_proxy.h"

#include <gtest/gtest.h>

#include <mutex>

#include "auth_fixture.h"
#include "loopback_server.h"

namespace kyr::endpoint::auth {
namespace {

// Plays an OAuth2 proxy server: "<prefix>/auth" answers 202 to visitors with the cookie
// "sso=ok" (after one redirect, to show the sub-request follows them) and 401 otherwise;
// every other path answers 302 like a sign-in start and echoes what it received.
class FakeOAuth2Server {
 public:
  explicit FakeOAuth2Server(std::string prefix = "/oauth2")
      : server_(http::HandlerFunc([this, prefix](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
          std::string target(req.Target());
          {
            std::lock_guard lock(mu_);
            targets_.push_back(target);
            last_host_ = std::string(req.Host());
            last_test_header_ = req.head["X-Test"];
          }
          if (target == prefix + "/auth") {
            w.Header().set(http::bhttp::field::location, prefix + "/auth-checked");
            w.WriteHeader(307);
            co_return;
          }
          if (target == prefix + "/auth-checked") {
            auto cookie = req.head[http::bhttp::field::cookie];
            w.WriteHeader(cookie.find("sso=ok") != std::string_view::npos ? 202 : 401);
            co_return;
          }
          w.Header().set(http::bhttp::field::location, "https://idp.example/start");
          w.Header().insert(http::bhttp::field::set_cookie, "a=1");
          w.Header().insert(http::bhttp::field::set_cookie, "b=2");
          w.WriteHeader(302);
          co_await http::WriteResponse(w, std::string(req.head.method_string()) + " " + target + " host=" +
                                              std::string(req.Host()) + " redirect=" +
                                              std::string(req.head["X-Auth-Request-Redirect"]));
        })) {}

  std::string Url() const { return server_.Url(); }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::string LastHost() {
    std::lock_guard lock(mu_);
    return last_host_;
  }
  std::string LastTestHeader() {
    std::lock_guard lock(mu_);
    return last_test_header_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::string last_host_;
  std::string last_test_header_;
  LoopbackServer server_;
};

using OAuth2ProxyTest = AuthFixture;

TEST_F(OAuth2ProxyTest, SignedInVisitorsPassOthersGoToTheOAuth2Server) {
  FakeOAuth2Server sso;
  auto proxy = GetOAuth2Proxy(sso.Url());
  ASSERT_TRUE(proxy.has_value());
  auto guarded = MiddlewareOAuth2ProxyAuthentication({sso.Url(), ""}, Lan(), *proxy);

  auto in = Get(guarded, "/app", "Cookie: sso=ok\r\nX-Test: first\r\nX-Test: second\r\n");
  EXPECT_EQ(in.status, 200u);
  EXPECT_EQ(in.body, "LAN");
  // The sub-request carried the visitor's headers (first values) but its own Host.
  EXPECT_EQ(sso.LastTestHeader(), "first");
  EXPECT_EQ(sso.LastHost(), sso.Url().substr(7));

  seen_.reset();
  auto out = Get(guarded, "/app/x?b=2&a=1");
  EXPECT_FALSE(seen_.has_value());
  // The OAuth2 server's answer comes back as it is: no redirect followed, both cookies kept.
  EXPECT_EQ(out.status, 302u);
  EXPECT_EQ(out.Field("Location"), "https://idp.example/start");
  EXPECT_EQ(out.body, "GET /app/x?b=2&a=1 host=app.example.com redirect=https://app.example.com/app/x?a=1&b=2");
  std::vector<std::string> cookies;
  for (auto it = out.fields.find("Set-Cookie"); it != out.fields.end() && it->name_string() == "Set-Cookie"; ++it) {
    cookies.emplace_back(it->value());
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  // A plain proxy: the agent's address fields belong to the endpoints' own answers only.
  EXPECT_EQ(out.fields.count("Keloway-Agent-Wan-Ip"), 0u);

  // An empty query still gets its "?".
  EXPECT_EQ(Get(guarded, "/").body, "GET / host=app.example.com redirect=https://app.example.com/?");
}

TEST_F(OAuth2ProxyTest, CustomPrefixAndBasePath) {
  FakeOAuth2Server sso("/sso");
  OAuth2ProxyConfig config{sso.Url(), "/sso"};
  EXPECT_EQ(OAuth2ProxyPrefix(config), "/sso");
  EXPECT_EQ(OAuth2ProxyPrefix({sso.Url(), "/"}), "/oauth2");
  auto proxy = GetOAuth2Proxy(sso.Url() + "/base?k=v");
  ASSERT_TRUE(proxy.has_value());
  auto r = Get(MiddlewareOAuth2ProxyAuthentication(config, Lan(), *proxy), "/p?q=1");
  EXPECT_EQ(r.status, 302u);
  EXPECT_EQ(sso.Targets().front(), "/sso/auth");
  EXPECT_EQ(sso.Targets().back(), "/base/p?k=v&q=1");
}

TEST_F(OAuth2ProxyTest, UnreachableServerAnswers401AndBadUrlsFail) {
  std::string dead;
  {
    LoopbackServer gone(Lan());
    dead = gone.Url();
  }
  auto proxy = GetOAuth2Proxy(dead);
  ASSERT_TRUE(proxy.has_value());
  auto r = Get(MiddlewareOAuth2ProxyAuthentication({dead, ""}, Lan(), *proxy), "/");
  EXPECT_EQ(r.status, 401u);
  EXPECT_TRUE(r.body.starts_with("error: Get \"" + dead + "/oauth2/auth\": ")) << r.body;
  EXPECT_FALSE(seen_.has_value());

  // The forwarding proxy answers 502 with an empty body when the server is gone.
  auto forwarded = Get(*proxy, "/oauth2/start");
  EXPECT_EQ(forwarded.status, 502u);
  EXPECT_TRUE(forwarded.body.empty());

  EXPECT_FALSE(GetOAuth2Proxy("not a url").has_value());
  EXPECT_FALSE(GetOAuth2Proxy("/relative/only").has_value());
}

}  // namespace
}  // namespace kyr::endpoint::auth

/*
 * Drives the login page middleware with raw HTTP requests and checks the answer together with what
 * reached the service behind it. Each test builds a page from `Config()`, sends requests through
 * the fixture, and reads the outcome from the status, the hidden form field, the error line and
 * the Set-Cookie header. The login page and the service both answer 200, so `seen_` or the body
 * "LAN" tells them apart, and `seen_` must be reset before a later request is judged by it. Time
 * comes from `now_`, which stands still unless a test moves it.
 */
#include "endpoint/auth/auth_page.h"

#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "common/base_encoding.h"
#include "common/http_text.h"
#include "endpoint/auth/credentials.h"
#include "endpoint/auth/jwt.h"

namespace kyr::endpoint::auth {
namespace {

using namespace std::chrono_literals;

// The raw key bytes: `HotpCode` takes them as they are, while the page's config wants them in
// base-32.
const std::string kOtpKey = "12345678901234567890";

class AuthPageTest : public AuthFixture {
 protected:
  // The fixed cookie secret lets tests check the page's tokens and sign their own. The validity
  // stays at its default, which the first test shows to be 86400 seconds.
  AuthPageConfig Config() {
    AuthPageConfig config;
    config.username = "ann";
    config.password = "pw";
    config.cookie.secret = "cookie-secret";
    return config;
  }
  http::HandlerPtr Page(AuthPageConfig config) {
    // The clock reads `now_` at each call, so a test can move time after the page is built. It
    // captures `this`, so the page must not be used after the fixture is gone.
    return MiddlewareAuthPage(std::move(config), Lan(), [this] { return now_; });
  }
  // Gives the decoded return target from the form, or a marker that no real target equals, so a
  // missing field and an undecodable one fail a comparison in different ways.
  static std::string Hidden(const test::HttpTestResponse& r) {
    auto at = r.body.find(R"(name="redirectUrl" value=")");
    if (at == std::string::npos) return "<none>";
    // 26 is the length of the text searched for, which moves `at` to the first character of the
    // value; the value then runs to the next quote.
    at += 26;
    auto value = common::Base64Decode(r.body.substr(at, r.body.find('"', at) - at));
    return value ? *value : "<bad>";
  }
  // The error line must be present and must not carry the hiding class. An answer without the
  // line, such as a redirect, therefore counts as showing no error.
  static bool ShowsError(const test::HttpTestResponse& r) {
    return r.body.find("kyr-login-error\"") != std::string::npos &&
           r.body.find("pf-m-error kyr-hidden") == std::string::npos;
  }
  // "_kyr_auth=<token>" from a Set-Cookie line.
  static std::string CookiePair(const test::HttpTestResponse& r) {
    // Cuts the line before its attributes. "_kyr_auth=" is 10 characters long, so `substr(10)` on
    // the result gives the bare token.
    std::string line = r.Field("Set-Cookie");
    return line.substr(0, line.find(';'));
  }

  // 15 January 2027, 08:00:00 UTC; expiry dates and one-time codes in the tests are worked out
  // from this instant.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1'800'000'000);
};

TEST_F(AuthPageTest, BrowserLoginReturnsToTheOriginalUrlWithACookie) {
  auto page = Page(Config());
  auto first = Get(page, "/app?x=1");
  EXPECT_EQ(first.status, 200u);
  EXPECT_FALSE(seen_.has_value());
  EXPECT_EQ(Hidden(first), "/app?x=1");
  EXPECT_FALSE(ShowsError(first));
  EXPECT_NE(first.body.find("<title>Authentication Required</title>"), std::string::npos);
  EXPECT_NE(first.body.find(R"(placeholder="")"), std::string::npos);

  // Base64 text can hold "+", "/" and "=", which mean something else in a form body, so the target
  // is query-escaped on top.
  auto wrong = PostForm(page, "/app?x=1", "kyr-username=ann&kyr-password=nope&redirectUrl=" +
                                              common::QueryEscape(common::Base64Encode("/app?x=1")));
  EXPECT_EQ(wrong.status, 200u);
  EXPECT_TRUE(ShowsError(wrong));
  EXPECT_EQ(Hidden(wrong), "/app?x=1");
  EXPECT_TRUE(wrong.Field("Set-Cookie").empty());

  auto right = PostForm(page, "/app?x=1", "kyr-username=ann&kyr-password=pw&redirectUrl=" +
                                              common::QueryEscape(common::Base64Encode("/app?x=1")));
  EXPECT_EQ(right.status, 303u);
  EXPECT_EQ(right.Field("Location"), "/app?x=1");
  // The Host carries no port here, so it becomes the cookie's domain.
  EXPECT_EQ(right.Field("Set-Cookie").substr(right.Field("Set-Cookie").find(';')),
            "; Path=/; Domain=app.example.com; Expires=Sat, 16 Jan 2027 08:00:00 GMT");
  // The expiry inside the token matches the cookie's Expires: 1'800'000'000 + 86'400 =
  // 1'800'086'400, one day after `now_`.
  auto claims = VerifyHmacJwt(CookiePair(right).substr(10), "cookie-secret");
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(*claims, (nlohmann::json{{"authorized", true}, {"validity", 1'800'086'400}}));

  // The cookie alone admits this request: "eA==" decodes to "x", which has no colon and so is no
  // user and password. Both login headers are removed before the service sees the request,
  // whatever their letter case, while Cookie is passed on.
  auto in = Get(page, "/app?x=1", "Cookie: other=1; " + CookiePair(right) +
                                      "\r\nkyr-authentication: eA==\r\nKYR-No-Auth-Cookie: true\r\n");
  EXPECT_EQ(in.status, 200u);
  EXPECT_EQ(in.body, "LAN");
  ASSERT_TRUE(seen_.has_value());
  EXPECT_EQ(seen_->target, "/app?x=1");
  EXPECT_TRUE(seen_->Has("Cookie"));
  EXPECT_FALSE(seen_->Has("kyr-authentication"));
  EXPECT_FALSE(seen_->Has("kyr-no-auth-cookie"));
}

TEST_F(AuthPageTest, BadCookiesAreClearedAndLoginRestartsAtTheRoot) {
  auto config = Config();
  // Puts the expiry at 1'800'003'600, so the cookie must fail at +3600 seconds and still work at
  // +3599: the expiry second itself is already too late.
  config.cookie.validity = "1h";
  auto page = Page(config);
  auto login = PostForm(page, "/x", "kyr-username=ann&kyr-password=pw");
  ASSERT_EQ(login.status, 303u);
  std::string good = CookiePair(login).substr(10);
  // Builds a token whose signature segment is empty, keeping the final dot so that it still has
  // three segments.
  auto forged = [](std::string_view header, std::string_view claims) {
    return common::Base64Encode(header, common::Base64Alphabet::kUrlSafe, false) + "." +
           common::Base64Encode(claims, common::Base64Alphabet::kUrlSafe, false) + ".";
  };
  // Each token fails for one reason. The signed and forged ones with a readable expiry use
  // 1'900'000'000, well after the clock, so that expiry cannot be what rejects them.
  struct Case {
    const char* name;
    std::string token;
    std::chrono::seconds later = 0s;
  } cases[] = {
      {"expired", good, 3600s},
      {"other secret", *SignHs256({{"authorized", true}, {"validity", 1'900'000'000}}, "guess")},
      {"not authorized", *SignHs256({{"authorized", false}, {"validity", 1'900'000'000}}, "cookie-secret")},
      {"alg none", forged(R"({"alg":"none"})", R"({"authorized":true,"validity":1900000000})")},
      {"garbage", "%%%"},
  };
  for (const auto& c : cases) {
    // Set afresh for each case, or the hour added for "expired" would carry over to the cases
    // after it.
    now_ = std::chrono::system_clock::from_time_t(1'800'000'000) + c.later;
    seen_.reset();
    auto r = Get(page, "/deep/path?q=2", "Cookie: _kyr_auth=" + c.token + "\r\n");
    EXPECT_EQ(r.status, 200u) << c.name;
    EXPECT_FALSE(seen_.has_value()) << c.name;
    EXPECT_EQ(Hidden(r), "/") << c.name;
    EXPECT_FALSE(ShowsError(r)) << c.name;
    EXPECT_EQ(r.Field("Set-Cookie"), "_kyr_auth=; Path=/; Domain=app.example.com; Max-Age=0") << c.name;
  }
  // One second before the expiry the same cookie still works.
  now_ = std::chrono::system_clock::from_time_t(1'800'000'000) + 3599s;
  EXPECT_EQ(Get(page, "/", "Cookie: _kyr_auth=" + good + "\r\n").body, "LAN");
}

// Both pages come from the same config with an empty secret and run at the same time, so only a
// secret made anew for each page can explain why the second refuses the first one's cookie.
TEST_F(AuthPageTest, RandomSecretChangesWithEveryBuild) {
  auto config = Config();
  config.cookie.secret.clear();
  auto first = Page(config);
  auto login = PostForm(first, "/", "kyr-username=ann&kyr-password=pw");
  ASSERT_EQ(login.status, 303u);
  EXPECT_EQ(Get(first, "/", "Cookie: " + CookiePair(login) + "\r\n").body, "LAN");
  seen_.reset();
  auto second = Page(config);
  EXPECT_EQ(Get(second, "/", "Cookie: " + CookiePair(login) + "\r\n").status, 200u);
  // The status 200 above would also fit an admitted request; this shows that the login page gave
  // it.
  EXPECT_FALSE(seen_.has_value());
}

// The one-time code is typed straight after the password in the same field, so "pw" and a
// six-digit code are posted as one string.
TEST_F(AuthPageTest, OtpNeedsPasswordAndTheCurrentCode) {
  auto config = Config();
  config.otp = {.enabled = true, .algorithm = 3, .digits = 6, .period = 30,
                .secret = common::Base32Encode(kOtpKey, false)};
  auto page = Page(config);
  // 1'800'000'000 / 30 = 60'000'000 with no remainder: the clock stands on the first second of a
  // step, and the previous code ran out just before it.
  auto step = 1'800'000'000 / 30;
  std::string current = *HotpCode(kOtpKey, step, 6, 3);
  std::string previous = *HotpCode(kOtpKey, step - 1, 6, 3);
  EXPECT_NE(Get(page, "/").body.find(R"(placeholder="password + otp")"), std::string::npos);
  // In order: no code, the code of the step before, one digit too many, and a wrong password with
  // the right code. All get the same error line, which does not tell which half was wrong.
  for (const std::string& pw : {std::string("pw"), "pw" + previous, "pw" + current + "0", "px" + current}) {
    auto r = PostForm(page, "/", "kyr-username=ann&kyr-password=" + pw);
    EXPECT_EQ(r.status, 200u) << pw;
    EXPECT_TRUE(ShowsError(r)) << pw;
  }
  EXPECT_EQ(PostForm(page, "/", "kyr-username=ann&kyr-password=pw" + current).status, 303u);

  // A secret that is not base-32 makes every code fail, and nothing breaks.
  config.otp.secret = "0189!!";
  EXPECT_TRUE(ShowsError(PostForm(Page(config), "/", "kyr-username=ann&kyr-password=pw" + current)));
  // Puts the good key back, so that the unknown algorithm is the only thing left to make the login
  // fail.
  config.otp.secret = common::Base32Encode(kOtpKey, false);
  config.otp.algorithm = 9;
  EXPECT_TRUE(ShowsError(PostForm(Page(config), "/", "kyr-username=ann&kyr-password=pw" + current)));
}

// Valid credentials in a header have two outcomes: with the opt-out header the request is
// forwarded at once and no cookie is set, without it the client gets a cookie and a redirect to
// the same URL.
TEST_F(AuthPageTest, NonBrowserClientsPassWithHeaders) {
  auto page = Page(Config());
  std::string creds = "kyr-authentication: " + SetAuth("ann", "pw") + "\r\n";
  // With "kyr-no-auth-cookie: true" the request goes through at once, body intact.
  std::string body = R"({"k":1})";
  auto direct = Send(page, "POST /api?a=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n" + creds + "Kyr-No-Auth-Cookie: true\r\n\r\n" + body);
  EXPECT_EQ(direct.status, 200u);
  EXPECT_TRUE(direct.Field("Set-Cookie").empty());
  ASSERT_TRUE(seen_.has_value());
  EXPECT_EQ(seen_->target, "/api?a=1");
  EXPECT_EQ(seen_->body, body);
  EXPECT_FALSE(seen_->Has("kyr-authentication"));
  EXPECT_FALSE(seen_->Has("kyr-no-auth-cookie"));

  seen_.reset();
  auto cookie = Get(page, "/api?a=1", creds);
  EXPECT_EQ(cookie.status, 303u);
  EXPECT_EQ(cookie.Field("Location"), "/api?a=1");
  EXPECT_FALSE(cookie.Field("Set-Cookie").empty());
  // The service has not been called yet; the client must repeat the request with the cookie to
  // reach it.
  EXPECT_FALSE(seen_.has_value());

  // Wrong or undecodable header credentials show the page; form fields win over the header.
  EXPECT_TRUE(ShowsError(Get(page, "/", "kyr-authentication: " + SetAuth("ann", "no") + "\r\n")));
  // A header that cannot be decoded counts as no credentials, so the page appears without an
  // error, unlike the wrong password above.
  EXPECT_FALSE(ShowsError(Get(page, "/", "kyr-authentication: ???\r\n")));
  EXPECT_TRUE(ShowsError(PostForm(page, "/", "kyr-username=ann&kyr-password=no", creds)));
}

TEST_F(AuthPageTest, ReturnTargetsStayOnThisSite) {
  auto page = Page(Config());
  // Posts a correct login to "/here?y=2", so the Location tells whether the posted target or the
  // requested URL was used.
  auto post = [&](std::string_view redirect) {
    return PostForm(page, "/here?y=2", "kyr-username=ann&kyr-password=pw&redirectUrl=" + common::QueryEscape(redirect));
  };
  EXPECT_EQ(post(common::Base64Encode("/there?z=3")).Field("Location"), "/there?z=3");
  // Undecodable, off-site or header-breaking targets fall back to the requested URL.
  for (std::string bad : {std::string("%%not-base64"), common::Base64Encode("https://evil.example/"),
                          common::Base64Encode("//evil.example/"), common::Base64Encode("/\\evil.example"),
                          common::Base64Encode("/a\r\nSet-Cookie: x=1")}) {
    auto r = post(bad);
    // A bad target changes only where the visitor lands; the login itself still succeeds.
    EXPECT_EQ(r.status, 303u) << bad;
    EXPECT_EQ(r.Field("Location"), "/here?y=2") << bad;
  }
  // The requested URL itself may point off-site; it is then replaced by the root, both in the
  // form's hidden field and in the redirect after a login without "redirectUrl".
  for (std::string target : {"//evil.example/x", "/\\evil.example/x", "http://evil.example/x", "*"}) {
    EXPECT_EQ(Hidden(Get(page, target)), "/") << target;
    auto form = PostForm(page, target, "kyr-username=ann&kyr-password=pw");
    EXPECT_EQ(form.status, 303u) << target;
    EXPECT_EQ(form.Field("Location"), "/") << target;
    auto header = Get(page, target, "kyr-authentication: " + SetAuth("ann", "pw") + "\r\n");
    EXPECT_EQ(header.Field("Location"), "/") << target;
    // Both sources are unusable here, so the choice falls from the posted target to the requested
    // URL and then to the root.
    auto both = PostForm(page, target, "kyr-username=ann&kyr-password=pw&redirectUrl=" +
                                           common::QueryEscape(common::Base64Encode("//evil.example/")));
    EXPECT_EQ(both.Field("Location"), "/") << target;
  }
}

TEST_F(AuthPageTest, SignOutClearsTheCookieAndRedirects) {
  auto config = Config();
  // The configured domain wins over the Host, which is app.example.com in these requests. Browsers
  // drop a cookie only when name, domain and path match, so sign-out must name the same domain as
  // the login did.
  config.cookie.domain = "example.com";
  auto page = Page(config);
  // Sign-out needs no valid session: it answers the same with no cookie and with one that is not a
  // token.
  for (std::string headers : {std::string(), std::string("Cookie: _kyr_auth=whatever\r\n")}) {
    auto r = Get(page, "/kyr_auth/sign_out", headers);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.Field("Set-Cookie"), "_kyr_auth=; Path=/; Domain=example.com; Max-Age=0");
    EXPECT_NE(r.body.find("<title>Redirecting...</title>"), std::string::npos);
    EXPECT_NE(r.body.find(R"(<a href="/">follow this link.</a>)"), std::string::npos);
  }
  // A host with a port is no cookie domain: the attribute is left out.
  auto r = Get(Page(Config()), "/kyr_auth/sign_out", "", "app.example.com:8443");
  EXPECT_EQ(r.Field("Set-Cookie"), "_kyr_auth=; Path=/; Max-Age=0");
  EXPECT_FALSE(seen_.has_value());
}

// "%zz" is not a valid percent escape, so the body cannot be parsed at all; wrong credentials in a
// readable form would answer 200 with the error line.
TEST_F(AuthPageTest, MalformedFormBodyAnswers500) {
  auto r = PostForm(Page(Config()), "/", "kyr-username=%zz");
  EXPECT_EQ(r.status, 500u);
  EXPECT_FALSE(seen_.has_value());
}

}  // namespace
}  // namespace kyr::endpoint::auth

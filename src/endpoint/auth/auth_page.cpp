/*
 * Guards a wrapped handler with a login form and a signed cookie. Serve decides first: the
 * sign-out path clears the cookie, a valid cookie lets the request through, an invalid one is
 * cleared and the form shown, and a request without the cookie goes to login. There the
 * credentials come from a posted form or from a header; good ones earn a cookie and a redirect or,
 * if the client asks for no cookie, go straight to the wrapped handler. Issuing and checking
 * tokens share the key and the clock fixed in the constructor.
 */
#include "endpoint/auth/auth_page.h"

#include <openssl/rand.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "common/base_encoding.h"
#include "common/duration.h"
#include "endpoint/auth/cookie.h"
#include "endpoint/auth/credentials.h"
#include "endpoint/auth/jwt.h"
#include "endpoint/auth/login_form.h"
#include "endpoint/auth/login_page.h"

namespace kyr::endpoint::auth {
namespace {

using http::bhttp::field;
using http::Request;
using http::ResponseWriter;

// Both headers are erased before a request reaches the wrapped handler, so the credentials go no
// further than this middleware.
constexpr std::string_view kAuthenticationHeader = "kyr-authentication";
constexpr std::string_view kNoCookieHeader = "kyr-no-auth-cookie";
// Login forms are small; anything larger is not a login.
constexpr std::size_t kMaxFormBytes = 10 << 20;

std::string randomSecret() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string secret;
  while (secret.size() < 21) {
    unsigned char byte = 0;
    // The alphabet has 36 characters and 252 is 7 * 36, so each character matches exactly 7 byte
    // values; bytes 252 to 255 are thrown away and another is drawn.
    if (RAND_bytes(&byte, 1) != 1) throw std::runtime_error("random source failed");
    // Rejection sampling keeps every character equally likely.
    if (byte < 252) secret += kAlphabet[byte % kAlphabet.size()];
  }
  return secret;
}

std::string firstHeader(const Request& req, std::string_view name) {
  auto it = req.head.find(name);
  return it == req.head.end() ? std::string() : std::string(it->value());
}

// The request body, already read, handed again to the wrapped handler.
class BufferedBody final : public http::BodyReader {
 public:
  explicit BufferedBody(std::string data) : data_(std::move(data)) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    // Hands out what is left, up to the buffer's size: 10 bytes read through a 4-byte buffer come
    // as 4, 4, 2 and then 0.
    std::size_t n = std::min(buf.size(), data_.size() - at_);
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t at_ = 0;
};

class AuthPage final : public http::Handler {
 public:
  AuthPage(AuthPageConfig config, http::HandlerPtr next, Clock clock)
      : config_(std::move(config)), next_(std::move(next)), clock_(std::move(clock)) {
    // An empty std::function would throw when called, so it is replaced before any request can use
    // it.
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
    // With a random key, cookies stop being valid when the middleware is built again, for example
    // after a restart.
    secret_ = config_.cookie.secret.empty() ? randomSecret() : config_.cookie.secret;
    validity_ = std::chrono::hours(24);
    if (!config_.cookie.validity.empty()) {
      if (auto parsed = common::ParseDuration(config_.cookie.validity)) {
        validity_ = std::chrono::duration_cast<std::chrono::system_clock::duration>(*parsed);
      }
    }
  }

  asio::awaitable<void> Serve(Request& req, ResponseWriter& w) override {
    // Tested before the cookie, so signing out works with an expired or broken token too.
    if (req.Path() == kSignOutPath) {
      clearCookie(req, w);
      w.Header().set(field::content_type, "text/html; charset=utf-8");
      w.WriteHeader(200);
      co_await http::WriteResponse(w, RedirectingPage());
      co_return;
    }
    if (auto token = RequestCookie(req, kAuthCookieName)) {
      if (tokenValid(*token)) {
        req.head.erase(kAuthenticationHeader);
        req.head.erase(kNoCookieHeader);
        co_await next_->Serve(req, w);
      } else {
        // Without the removal the browser would send the bad token again, and the login post would
        // end in this branch instead of reaching login().
        clearCookie(req, w);
        co_await showLogin(w, false, "/");
      }
      co_return;
    }
    co_await login(req, w);
  }

 private:
  asio::awaitable<void> login(Request& req, ResponseWriter& w) {
    std::string target(req.Path());
    if (!req.RawQuery().empty()) target += "?" + std::string(req.RawQuery());
    // The request target is the client's text as much as the form is: "//host/x" or an
    // absolute URL would send the user to another site once logged in.
    if (!IsLocalTarget(target)) target = "/";

    // Read for each request that comes without the cookie, form or not; the copy is needed again
    // if the request is passed on below.
    auto body = co_await req.ReadBody(kMaxFormBytes);
    if (!body) {
      co_await http::WriteError(w, 500, body.error().Text());
      co_return;
    }
    LoginForm form;
    if (isForm(req)) {
      auto parsed = ParseLoginForm(*body);
      if (!parsed) {
        co_await http::WriteError(w, 500, parsed.error().Text());
        co_return;
      }
      form = std::move(*parsed);
    }
    std::string user = std::move(form.user);
    std::string password = std::move(form.password);
    // The header counts only when both form fields are empty. A form with just a user name is not
    // completed from it and leads back to the login page.
    if (user.empty() && password.empty()) {
      if (auto header = firstHeader(req, kAuthenticationHeader); !header.empty()) {
        if (auto creds = ParseAuth(header)) {
          user = std::move(creds->user);
          password = std::move(creds->password);
        }
      }
    }
    // A return target that cannot be decoded does not stop the login; the target taken from the
    // request stays in use.
    if (form.return_target_error) {
      std::printf("[native-login] error on decoding base64 input: %s\n", form.return_target_error->Text().c_str());
      std::fflush(stdout);
    } else if (form.return_target) {
      target = std::move(*form.return_target);
    }
    if (user.empty() || password.empty()) {
      co_await showLogin(w, false, target);
      co_return;
    }
    if (!credentialsValid(user, password)) {
      co_await showLogin(w, true, target);
      co_return;
    }
    // For clients that send credentials with each request: they are served at once, without a
    // cookie or a redirect.
    if (firstHeader(req, kNoCookieHeader) == "true") {
      req.head.erase(kAuthenticationHeader);
      req.head.erase(kNoCookieHeader);
      // The body was read to look for a form; the wrapped handler still gets all of it.
      BufferedBody replay(std::move(*body));
      http::BodyReader* consumed = std::exchange(req.body, &replay);
      co_await next_->Serve(req, w);
      // The server drains the body after the handler; the replay ends with this frame.
      req.body = consumed;
      co_return;
    }
    auto expires = clock_() + validity_;
    // The token holds whole seconds since the epoch. Issued at 1000 with 24 hours of validity it
    // stores 1000 + 86400 = 87400, and tokenValid accepts it up to 87399.
    std::int64_t expiry_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
    auto token = SignHs256({{"authorized", true}, {"validity", expiry_seconds}}, secret_);
    if (!token) {
      co_await http::WriteError(w, 500, token.error().Text());
      co_return;
    }
    // insert adds a header line and keeps other Set-Cookie lines, where set would replace them.
    w.Header().insert(field::set_cookie, FormatSetCookie({.name = std::string(kAuthCookieName),
                                                          .value = *token,
                                                          .path = "/",
                                                          .domain = cookieDomain(req),
                                                          .expires = expires}));
    w.Header().set(field::location, target);
    // 303 makes the browser fetch the target with GET, so the password form is not posted a second
    // time.
    w.WriteHeader(303);
    co_return;
  }

  static bool isForm(const Request& req) {
    auto it = req.head.find(field::content_type);
    if (it == req.head.end()) return false;
    std::string_view type = it->value();
    // Cuts parameters off, so "application/x-www-form-urlencoded; charset=utf-8" still counts as a
    // form. Without a semicolon, find gives npos and the whole value stays.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    return boost::beast::iequals(type, "application/x-www-form-urlencoded");
  }

  bool credentialsValid(std::string_view user, std::string_view password) const {
    // Every comparison runs whatever the earlier ones gave, so timing shows nothing.
    bool ok = SecretEquals(user, config_.username);
    if (!config_.otp.enabled) return SecretEquals(password, config_.password) && ok;
    std::size_t plain = config_.password.size();
    // The one-time code is the tail of the password field: a 6-character password with 6 digits
    // needs exactly 12 characters, split at position 6. The length test also keeps both substr
    // calls in range.
    if (password.size() != plain + config_.otp.digits) return false;
    // The comparison stands left of && so that a wrong user name does not skip it.
    ok = SecretEquals(password.substr(0, plain), config_.password) && ok;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    return CheckOtp(config_.otp, password.substr(plain), now) && ok;
  }

  bool tokenValid(std::string_view token) const {
    auto claims = VerifyHmacJwt(token, secret_);
    if (!claims) return false;
    auto authorized = claims->find("authorized");
    // The type is tested before get, which throws on a mismatch; a claim of the wrong type just
    // makes the token invalid.
    if (authorized == claims->end() || !authorized->is_boolean() || !authorized->get<bool>()) return false;
    auto validity = claims->find("validity");
    if (validity == claims->end() || !validity->is_number()) return false;
    double until = std::trunc(validity->get<double>());
    auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    return static_cast<double>(now) < until;
  }

  // A host that is no valid cookie domain is left out by FormatSetCookie, and the browser then
  // ties the cookie to that host.
  std::string cookieDomain(const Request& req) const {
    return config_.cookie.domain.empty() ? std::string(req.Host()) : config_.cookie.domain;
  }

  // A browser deletes a cookie only if name, path and domain match, so these must stay the same as
  // in login().
  void clearCookie(const Request& req, ResponseWriter& w) const {
    w.Header().insert(field::set_cookie,
                      FormatSetCookie({.name = std::string(kAuthCookieName), .path = "/", .domain = cookieDomain(req),
                                       .delete_now = true}));
  }

  // The target is a view, so the caller's string must live until this coroutine ends; the callers
  // here await it directly. The status is 200 even after wrong credentials.
  asio::awaitable<void> showLogin(ResponseWriter& w, bool invalid, std::string_view target) const {
    LoginPageData data;
    data.InvalidCredentials = invalid;
    data.OtpEnabled = config_.otp.enabled;
    data.redirectUrlValue = common::Base64Encode(target);
    w.Header().set(field::content_type, "text/html; charset=utf-8");
    w.WriteHeader(200);
    co_await http::WriteResponse(w, RenderLoginPage(data));
  }

  AuthPageConfig config_;
  http::HandlerPtr next_;
  Clock clock_;
  std::string secret_;
  std::chrono::system_clock::duration validity_;
};

}  // namespace

http::HandlerPtr MiddlewareAuthPage(AuthPageConfig config, http::HandlerPtr next, Clock clock) {
  return std::make_shared<AuthPage>(std::move(config), std::move(next), std::move(clock));
}

}  // namespace kyr::endpoint::auth

/*
 * Holds two HTML pages as constants and fills the first with per-request values. Rendering is one
 * forward pass over the template: the text before a marker is copied, the marker's name is looked
 * up in the page data, and the scan resumes behind the marker. Inserted values are not scanned
 * again, so a "{{" inside a value comes out as plain text. The second page has no markers and is
 * returned as it stands.
 */
#include "endpoint/auth/login_page.h"
#include "common/http_text.h"

namespace kyr::endpoint::auth {
namespace {

// The page is written once here; the "{{...}}" markers are filled by RenderLoginPage.
constexpr std::string_view kLoginTemplate = R"HTML(<!DOCTYPE html>
<html lang="en" class="pf-theme-dark">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Authentication Required</title>
<link rel="stylesheet" href="https://unpkg.com/@patternfly/patternfly@4.224.2/patternfly.min.css">
<style>
  body { margin: 0; background-color: #151515; color: #f0f0f0; }
  .kyr-background { position: fixed; inset: 0; z-index: -1; background-color: #151515;
    background-image: url("data:image/svg+xml;utf8,<svg xmlns='http://www.w3.org/2000/svg' width='120' height='120'><g fill='none' stroke='%23262626' stroke-width='2'><circle cx='30' cy='30' r='18'/><circle cx='90' cy='90' r='10'/></g><g fill='%23202020'><rect x='70' y='20' width='36' height='6'/><rect x='14' y='84' width='6' height='30'/></g></svg>"); }
  .kyr-brand { display: flex; align-items: center; gap: 0.75rem; }
  .kyr-brand-name { font-size: 1.5rem; font-weight: 700; letter-spacing: 0.2em; color: #ffffff; }
  .kyr-tagline { color: #c7c7c7; margin-top: 0.5rem; }
  .kyr-hidden { display: none; }
</style>
</head>
<body>
<div class="kyr-background"></div>
<div class="pf-c-login">
  <div class="pf-c-login__container">
    <header class="pf-c-login__header">
      <div class="kyr-brand">
        <img class="pf-c-brand" width="40" height="40" alt="Keloway Logo" src="data:image/svg+xml;utf8,<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 40 40'><circle cx='20' cy='20' r='18' fill='%230066cc'/><path d='M13 10v20M13 20l12-10M13 20l12 10' stroke='white' stroke-width='4' fill='none'/></svg>">
        <span class="kyr-brand-name">KELOWAY</span>
      </div>
      <p class="kyr-tagline">Access your local network from the internet</p>
    </header>
    <main class="pf-c-login__main">
      <header class="pf-c-login__main-header">
        <h1 class="pf-c-title pf-m-3xl">Authentication Required</h1>
        <p class="pf-c-login__main-header-desc">Enter your login credentials to complete the authentication process</p>
      </header>
      <div class="pf-c-login__main-body">
        <form class="pf-c-form" method="post" novalidate>
          <input type="hidden" id="{{redirectUrl}}" name="{{redirectUrl}}" value="{{redirectUrlValue}}">
          <p class="pf-c-form__helper-text pf-m-error{{errorClass}}" id="kyr-login-error" aria-live="polite">Invalid login credentials.</p>
          <div class="pf-c-form__group">
            <label class="pf-c-form__label" for="{{kyrUsername}}"><span class="pf-c-form__label-text">Username</span></label>
            <input class="pf-c-form-control" required type="text" id="{{kyrUsername}}" name="{{kyrUsername}}" autocomplete="username">
          </div>
          <div class="pf-c-form__group">
            <label class="pf-c-form__label" for="{{kyrPassword}}"><span class="pf-c-form__label-text">Password</span></label>
            <input class="pf-c-form-control" required type="password" id="{{kyrPassword}}" name="{{kyrPassword}}" placeholder="{{passwordPlaceholder}}" autocomplete="current-password">
          </div>
          <div class="pf-c-form__group pf-m-action">
            <button class="pf-c-button pf-m-primary pf-m-block" type="submit">Log In</button>
          </div>
        </form>
      </div>
      <footer class="pf-c-login__main-footer">
        <ul class="pf-c-list pf-m-inline">
          <li><a href="#">Terms of use</a></li>
          <li><a href="#">Help</a></li>
          <li><a href="#">Privacy policy</a></li>
        </ul>
      </footer>
    </main>
  </div>
</div>
</body>
</html>
)HTML";

// A script and a zero-second meta refresh both lead to "/", so the redirect also works with
// scripting off; the link remains for browsers that follow neither.
constexpr std::string_view kRedirectingPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="refresh" content="0; url=/">
<title>Redirecting...</title>
<script>window.location.href = "/";</script>
</head>
<body>
If you are not redirected, <a href="/">follow this link.</a>
</body>
</html>
)HTML";

}  // namespace

std::string RenderLoginPage(const LoginPageData& data) {
  // Maps a marker's name to its text. Names must match exactly, blanks included: "{{ redirectUrl
  // }}" would find nothing.
  auto value = [&](std::string_view key) -> std::string {
    // These four strings land inside double-quoted attributes, where an unescaped quote would end
    // the attribute and let the rest become markup.
    if (key == "redirectUrl") return common::HtmlEscape(data.redirectUrl);
    if (key == "redirectUrlValue") return common::HtmlEscape(data.redirectUrlValue);
    if (key == "kyrUsername") return common::HtmlEscape(data.kyrUsername);
    if (key == "kyrPassword") return common::HtmlEscape(data.kyrPassword);
    // The marker sits directly behind "pf-m-error", so the leading blank is needed to make
    // "kyr-hidden" a class of its own. Without it the error text would be visible before any
    // failed login.
    if (key == "errorClass") return data.InvalidCredentials ? "" : " kyr-hidden";
    if (key == "passwordPlaceholder") return data.OtpEnabled ? "password + otp" : "";
    // An unknown name renders as empty text, so a misspelled marker disappears from the page
    // without an error.
    return {};
  };
  std::string page;
  // The extra 256 bytes are only room for the inserted values; longer ones make the string grow.
  page.reserve(kLoginTemplate.size() + 256);
  std::string_view rest = kLoginTemplate;
  for (auto open = rest.find("{{"); open != std::string_view::npos; open = rest.find("{{")) {
    // Each "{{" in the template must have its "}}", since the result is used untested: npos + 2
    // would wrap to 1 and the loop would run over text already copied.
    auto close = rest.find("}}", open);
    page.append(rest.substr(0, open));
    // With "{{redirectUrl}}" at offset 10, `close` is 23: the name is the 11 characters from
    // offset 12, and 25 characters are then dropped from `rest`.
    page += value(rest.substr(open + 2, close - open - 2));
    rest.remove_prefix(close + 2);
  }
  // The loop copies only text that precedes a marker, so the tail of the page is added here.
  page.append(rest);
  return page;
}

// The view points at static storage and stays valid for the life of the process.
std::string_view RedirectingPage() { return kRedirectingPage; }

}  // namespace kyr::endpoint::auth

// The HTML pages of the login-page middleware.
#pragma once

#include <string>
#include <string_view>

namespace kyr::endpoint::auth {

struct LoginPageData {
  bool InvalidCredentials = false;
  bool OtpEnabled = false;
  std::string kyrUsername = "kyr-username";
  std::string kyrPassword = "kyr-password";
  std::string redirectUrl = "redirectUrl";
  // Standard base64 of the URL to return to after login.
  std::string redirectUrlValue;
};

// Every template value is HTML-escaped.
std::string RenderLoginPage(const LoginPageData& data);

// The page that sends the browser to "/" after sign-out.
std::string_view RedirectingPage();

}  // namespace kyr::endpoint::auth

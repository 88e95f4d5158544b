// Authentication providers that the console attaches to endpoints, and the typed forms of
// their settings.
#pragma once

#include <cstdint>
#include <string>

#include "common/time_format.h"
#include "console/custom_map.h"
#include "console/json_fields.h"

namespace kyr::console {

// Config is JSON without a fixed shape, null until filled; the structs below give typed forms for
// some settings.
struct AuthConfig {
  std::string ID;
  std::string Email;
  bool Enabled = false;
  std::string Name;
  std::string Description;
  common::Time CreatedOn;
  // "basic", "auth_page", "auth_token" or "oauth2_proxy".
  std::string Provider;
  CustomMap Config;
};
template <typename V>
void VisitFields(AuthConfig& r, V& v) {
  v("id", r.ID);
  v("email", r.Email);
  v("enabled", r.Enabled);
  v("name", r.Name);
  v("description", r.Description);
  v("createdOn", r.CreatedOn);
  v("provider", r.Provider);
  v("config", r.Config);
}

struct CookieAuthPageConfig {
  std::string Domain;
  std::string Secret;
  // Kept as text; nothing here parses it or checks its form.
  std::string Validity;
};
template <typename V>
void VisitFields(CookieAuthPageConfig& r, V& v) {
  v("domain", r.Domain);
  v("secret", r.Secret);
  v("validity", r.Validity);
}

// The numbers start at 0, so a 0 may mean that no value was received. Check Period before dividing
// by it.
struct OTPAuthConfig {
  bool Enabled = false;
  std::uint32_t Algorithm = 0;
  std::uint32_t Digits = 0;
  std::uint32_t Period = 0;
  std::string Secret;
};
template <typename V>
void VisitFields(OTPAuthConfig& r, V& v) {
  // All five members carry kOmitEmpty, whereas the cookie record above passes none of its members
  // with it.
  v("enabled", r.Enabled, kOmitEmpty);
  v("algorithm", r.Algorithm, kOmitEmpty);
  v("digits", r.Digits, kOmitEmpty);
  v("period", r.Period, kOmitEmpty);
  v("secret", r.Secret, kOmitEmpty);
}

struct AuthProviderAuthPageConfig {
  std::string Username;
  std::string Password;
  CookieAuthPageConfig Cookie;
  OTPAuthConfig OTP;
};
template <typename V>
void VisitFields(AuthProviderAuthPageConfig& r, V& v) {
  v("username", r.Username, kOmitEmpty);
  v("password", r.Password, kOmitEmpty);
  // Cookie and OTP are held by value, so both exist even when nothing was received for them, and
  // they are passed without the flag that the username and password have.
  v("cookie", r.Cookie);
  v("otp", r.OTP);
}

struct AuthProviderAuthTokenConfig {
  std::string AuthToken;
  std::string KeyQueryParameter;
  std::string KeyHeaderName;
};
// None of the three members carries kOmitEmpty, so a visitor gets no hint to treat empty text
// specially.
template <typename V>
void VisitFields(AuthProviderAuthTokenConfig& r, V& v) {
  v("authToken", r.AuthToken);
  v("keyQueryParameter", r.KeyQueryParameter);
  v("keyHeaderName", r.KeyHeaderName);
}

}  // namespace kyr::console

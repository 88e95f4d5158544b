/*
 * Turns a posted login body into credentials and an optional return target, which must decode from
 * base64 and then pass the local-path check to be kept.
 */
#include "endpoint/auth/login_form.h"

#include "common/base_encoding.h"
#include "common/http_text.h"

namespace kyr::endpoint::auth {

Result<LoginForm> ParseLoginForm(std::string_view body) {
  auto values = common::ParseQuery(body);
  if (!values) return std::unexpected(values.error());
  LoginForm form;
  if (auto it = values->find("kyr-username"); it != values->end()) {
    if (!it->second.empty()) form.user = it->second.front();
    auto pw = values->find("kyr-password");
    if (pw != values->end() && !pw->second.empty()) form.password = pw->second.front();
  }
  if (auto it = values->find("redirectUrl"); it != values->end() && !it->second.empty()) {
    auto decoded = common::Base64Decode(it->second.front());
    if (!decoded) {
      // A bad return target does not fail the login: the error travels beside the credentials,
      // while a decoded but non-local target leaves both optional fields unset.
      form.return_target_error = decoded.error();
    } else if (IsLocalTarget(*decoded)) {
      form.return_target = std::move(*decoded);
    }
  }
  return form;
}

bool IsLocalTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return false;
  for (unsigned char c : target) {
    // CR and LF fall in this range and would end a header line.
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace kyr::endpoint::auth

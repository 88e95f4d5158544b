#include "endpoint/certs/openssl_text.h"

#include <openssl/err.h>

#include <cctype>
#include <cstring>

namespace kyr::endpoint::certs {

std::string SystemErrorText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string OpenSslReason() {
  // The earliest error is the cause; later ones only say which layer passed it on.
  unsigned long code = ERR_peek_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason != nullptr ? reason : "unknown error";
  ERR_clear_error();
  return text;
}

}  // namespace kyr::endpoint::certs

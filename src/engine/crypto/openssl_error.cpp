/*
 * Takes the earliest entry off the calling thread's OpenSSL error queue and puts the caller's
 * label in front of it.
 */
#include "engine/crypto/openssl_error.h"

#include <openssl/err.h>

namespace kyr::engine::crypto {

Error OpenSslError(const char* what) {
  unsigned long code = ERR_get_error();
  char text[256] = {};
  if (code) ERR_error_string_n(code, text, sizeof(text));
  return Error(std::string(what) + ": " + (code ? text : "failed"));
}

}  // namespace kyr::engine::crypto

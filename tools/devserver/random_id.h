// Random identifiers of the development server (run ids, hole ids), as lower-case hex.
#pragma once

#include <openssl/rand.h>

#include <string>

namespace kyr::devserver {

inline std::string RandomHexId(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace kyr::devserver

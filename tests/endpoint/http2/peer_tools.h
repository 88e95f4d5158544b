// The command-line HTTP/2 peers (curl, nghttp) and what the tests check their output with.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/program_run.h"

namespace kyr::endpoint::http2::test {

inline bool Installed(const char* tool) {
  return std::system((std::string(tool) + " --version >/dev/null 2>&1").c_str()) == 0;
}

// curl without certificate checks (the listener's pair is self-signed), giving up after a minute.
inline kyr::test::ProgramOutput Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sSk", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  return kyr::test::RunProgram(argv);
}

// nghttp prints the answers' bodies; it does not check certificates.
inline kyr::test::ProgramOutput Nghttp(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/nghttp", "--timeout=60"};
  argv.insert(argv.end(), args.begin(), args.end());
  return kyr::test::RunProgram(argv);
}

inline std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Bytes that differ from place to place, so that a lost, doubled or misplaced piece shows.
inline std::string Pattern(std::size_t size, std::uint32_t seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace kyr::endpoint::http2::test

// NTLM messages for proxy authentication: the client's negotiate and authenticate messages and
// the parsing of the server's challenge, with NTLMv2 responses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kyr::engine::net::ntlm {

using Bytes8 = std::array<std::uint8_t, 8>;
using Bytes16 = std::array<std::uint8_t, 16>;

struct Challenge {
  std::uint32_t flags = 0;
  Bytes8 server_challenge{};
  std::string target_name;  // raw bytes, in the message's encoding
  std::string target_info;  // raw AV pairs
};

// What the authenticate message needs besides the challenge. `client_challenge` and `now` (in
// Windows FILETIME units) are parameters so a caller can reproduce a message exactly.
struct Credentials {
  std::string domain;
  std::string user;
  std::string password;
  std::string workstation;
};

// Type 1 message announcing the client's domain (may be empty) and no workstation.
std::string NegotiateMessage(std::string_view domain, std::string_view workstation = {});

// Parses a type 2 message; fails on a wrong signature, type or out-of-range field.
Result<Challenge> ParseChallenge(std::string_view data);

// Type 3 message answering `challenge` with NTLMv2 responses.
std::string AuthenticateMessage(const Challenge& challenge, const Credentials& credentials,
                                const Bytes8& client_challenge, std::uint64_t now);
// The same with a random client challenge and the current time.
std::string AuthenticateMessage(const Challenge& challenge, const Credentials& credentials);

// The NTLMv2 building blocks, exposed for checking against published vectors.
Bytes16 NtowfV2(std::string_view password, std::string_view user, std::string_view domain);
std::string NtV2Response(const Bytes16& response_key, const Bytes8& server_challenge,
                         const Bytes8& client_challenge, std::uint64_t timestamp,
                         std::string_view target_info);
std::string LmV2Response(const Bytes16& response_key, const Bytes8& server_challenge,
                         const Bytes8& client_challenge);

}  // namespace kyr::engine::net::ntlm

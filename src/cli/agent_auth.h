// The stored console credentials and the on-disk form of the token.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace kyr::cli {

inline constexpr std::string_view kTokenPrefix = "BASE64/";

struct AgentAuth {
  std::string AgentName;
  std::string Email;
  std::string Token;
  std::string Zone;
};

// Stores a plain token as "BASE64/" + standard Base64; an encoded or empty token is left alone.
void EncodePassword(AgentAuth& auth);
// The plain token: decodes the "BASE64/" form, returns any other text unchanged.
Result<std::string> GetPassword(const AgentAuth& auth);

}  // namespace kyr::cli

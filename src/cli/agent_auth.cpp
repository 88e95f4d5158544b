/*
 * Converts the token between plain text and its prefixed Base64 form, with the prefix as the only
 * sign of which form it holds.
 */
#include "cli/agent_auth.h"

#include "common/base_encoding.h"

namespace kyr::cli {

void EncodePassword(AgentAuth& auth) {
  if (auth.Token.empty() || auth.Token.starts_with(kTokenPrefix)) return;
  auth.Token = std::string(kTokenPrefix) + common::Base64Encode(auth.Token);
}

Result<std::string> GetPassword(const AgentAuth& auth) {
  if (!auth.Token.starts_with(kTokenPrefix)) return auth.Token;
  return common::Base64Decode(std::string_view(auth.Token).substr(kTokenPrefix.size()));
}

}  // namespace kyr::cli

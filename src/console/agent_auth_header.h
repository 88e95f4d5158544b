// The `agent-auth` header: who is asking, with a fresh one-time code and timestamp,
// encrypted under the key shared with the console.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "console/json_fields.h"

namespace kyr::console {

inline constexpr std::string_view kAgentAuthHeaderName = "agent-auth";
inline constexpr std::string_view kAgentAuthPrefix = "KYR;AH;";

struct AgentAuthHeader {
  std::string AgentName;
  std::string Email;
  std::string Token;
  std::string OTP;
  std::int64_t Timestamp = 0;

  // JSON of the record, encrypted and framed for the header.
  Result<std::string> ToJSON() const;
  // The receiving side: decrypts and decodes a header value into this record.
  Result<void> FromJSON(std::string_view text);
};
template <typename V>
void VisitFields(AgentAuthHeader& r, V& v) {
  v("agent_name", r.AgentName);
  v("email", r.Email);
  v("token", r.Token);
  v("otp", r.OTP);
  v("timestamp", r.Timestamp);
}

// AES-256-GCM with a random 12-byte nonce: prefix + Base64(nonce | ciphertext | tag).
// Empty text and text that already carries the prefix come back unchanged.
Result<std::string> Encrypt(std::string_view plain, std::string_view key, std::string_view prefix);
// The inverse; text without the prefix comes back unchanged. Never returns partial text.
Result<std::string> Decrypt(std::string_view text, std::string_view key, std::string_view prefix);

// The one-time code for instant `t` under the build's code settings, and its secret.
Result<std::string> Generate(std::chrono::system_clock::time_point t);
std::string generateSecret(std::chrono::system_clock::time_point t);

}  // namespace kyr::console

// Base64 (standard and URL-safe, RFC 4648) and Base32 (RFC 4648) text encodings.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace kyr::common {

enum class Base64Alphabet { kStandard, kUrlSafe };

// `padded` false gives the raw forms that leave out the trailing "=" (as JWTs use).
std::string Base64Encode(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                         bool padded = true);
// Strict: rejects characters outside the alphabet, bad padding and stray bits.
Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                 bool padded = true);

std::string Base32Encode(std::string_view data, bool padded = true);
// Accepts upper-case letters only, with or without "=" padding.
Result<std::string> Base32Decode(std::string_view text);

}  // namespace kyr::common

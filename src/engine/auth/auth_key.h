// The digest that proves knowledge of a shared secret at a given time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyr::engine::auth {

// Lower-case hexadecimal MD5 of the secret immediately followed by the timestamp in decimal.
std::string GetAuthKey(std::string_view secret, std::int64_t timestamp);

}  // namespace kyr::engine::auth

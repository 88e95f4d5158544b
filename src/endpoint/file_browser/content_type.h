// The Content-Type of a served file: by its extension, else by its first bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kyr::endpoint::file_browser {

// How many leading bytes DetectContentType looks at.
inline constexpr std::size_t kSniffLength = 512;

// The type registered for `extension` (".html", any letter case), or empty.
std::string_view TypeByExtension(std::string_view extension);
// The type the content's first bytes announce, by the signatures browsers use; text without
// binary bytes is "text/plain; charset=utf-8", anything else "application/octet-stream".
std::string_view DetectContentType(std::span<const std::byte> data);

}  // namespace kyr::endpoint::file_browser

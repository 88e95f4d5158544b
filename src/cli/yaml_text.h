// YAML text of JSON-shaped data, in block style, as the printer and the credentials file write it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/result.h"

namespace kyr::cli {

// Block-style YAML ending in a line feed. Texts that YAML would read back as another type
// (numbers, booleans, null, the empty text) are double-quoted so they stay texts.
Result<std::string> ToYamlText(const nlohmann::ordered_json& value);

}  // namespace kyr::cli

// What tests check about files: their whole contents and their permission bits.
#pragma once

#include <filesystem>
#include <string>

namespace kyr::test {

// The file's bytes; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);
// The permission bits (for example 0600); 0 when the file is missing.
unsigned FileMode(const std::filesystem::path& path);

}  // namespace kyr::test

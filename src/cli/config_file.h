// The credentials file: where it lives, how it is read before a command runs and how the
// commands that change credentials write it back.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "cli/agent_auth.h"
#include "common/result.h"

namespace kyr::cli {

inline constexpr const char* kConfigDirName = ".keloway";
inline constexpr const char* kConfigFileStem = ".keloway";
inline constexpr const char* kConfigFileExtension = "yaml";
inline constexpr const char* kDefaultZone = "in-blr";

// Where the credentials are read from (absent when nothing readable is there) and written to.
struct ConfigLocation {
  std::optional<std::filesystem::path> read_path;
  std::filesystem::path write_path;
};

// `config_flag` is the --config value; when empty the file is looked up under $HOME.
// Fails only when the home directory is unknown.
Result<ConfigLocation> ResolveConfigLocation(const std::string& config_flag);

// Decodes the file's YAML text into `auth`, letting KYR_<KEY> override each key the file has.
// Returns false when the text is not a readable mapping (the record is then left untouched),
// and an error when a known key holds something that is not a text.
Result<bool> DecodeConfig(const std::string& yaml_text, AgentAuth& auth);

// Reads the credentials into `auth` and applies the default zone. Fatal problems (a key that
// is not a text, a token that does not decode) are printed to `err` and end the process.
void LoadConfig(const ConfigLocation& location, AgentAuth& auth, std::ostream& err);

// Writes `auth` to `path` (encoding its token in place) with owner-only permissions, replacing
// the file whole. Failures are printed to `err` and leave an earlier file as it was; they never
// end the command.
void WriteConfigFile(const std::filesystem::path& path, AgentAuth& auth, std::ostream& err);

}  // namespace kyr::cli

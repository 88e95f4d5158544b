/*
 * Finds, reads and rewrites the credentials record. Resolving a location yields separate read and
 * write paths. Loading parses the file as YAML, lets environment variables override its keys,
 * decodes the token and fills in the default zone; writing encodes the token again and replaces
 * the file at the write path. In between, the shared AgentAuth holds the token decoded. A missing
 * or malformed file is passed over silently, a bad value or token ends the process, and write
 * problems are only printed.
 */
#include "cli/config_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "cli/printer.h"
#include "cli/yaml_text.h"
#include "common/atomic_file.h"
#include "common/time_format.h"

namespace kyr::cli {
namespace {

namespace fs = std::filesystem;

// The order in which a file of any known configuration type is looked for.
constexpr std::array<const char*, 12> kLookupExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv", "env", "ini"};

// Follows symbolic links and accepts whatever exists and is not a directory, so a pipe or device
// passes too. A status error counts as not found.
bool isRegularish(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

std::string lowerText(std::string text) {
  // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined
  // behaviour where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string upperText(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// System error texts in the lower-case style of the rest of the messages.
std::string errnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// An empty file gives an empty string, not nullopt; DecodeConfig then sees a null document and
// accepts it.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Meant for nodes already known to be neither scalar nor null, which is why two answers are
// enough.
const char* nodeKind(const YAML::Node& node) {
  return node.IsSequence() ? "a list" : "a mapping";
}

// Creates each missing directory of `dir` with owner-only permissions.
Result<void> makeDirectories(const fs::path& dir) {
  // Grows from the first part on: for `/a/b` it tries `/`, `/a` and `/a/b`. Directories that exist
  // keep their permissions.
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail("mkdir " + current.string() + ": " + errnoText(errno));
    }
  }
  // mkdir reports EEXIST for a plain file as well, so getting through the loop does not prove that
  // `dir` is a directory.
  if (!fs::is_directory(dir)) return Fail("mkdir " + dir.string() + ": not a directory");
  return {};
}

// The standard logger's line: local "YYYY/MM/DD HH:MM:SS " before the message.
void logLine(std::ostream& err, const std::string& message) {
  err << common::FormatLogStamp(std::chrono::system_clock::now()) << ' ' << message << '\n';
  err.flush();
}

}  // namespace

Result<ConfigLocation> ResolveConfigLocation(const std::string& config_flag) {
  ConfigLocation location;
  // An explicit path is always the one written, but it is read only with a YAML or JSON extension
  // in either case: `creds.YML` is read, `creds.txt` is not. Existence is not checked here;
  // LoadConfig skips a file it cannot open.
  if (!config_flag.empty()) {
    location.write_path = config_flag;
    std::string extension = lowerText(fs::path(config_flag).extension().string());
    if (extension == ".yaml" || extension == ".yml" || extension == ".json") location.read_path = config_flag;
    return location;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
  fs::path dir = fs::path(home) / kConfigDirName;
  // The write path is fixed whatever the lookup finds, so the two can differ: with only
  // `.keloway.json` present, that file is read and `.keloway.yaml` is written.
  location.write_path = dir / (std::string(kConfigFileStem) + "." + kConfigFileExtension);
  for (const char* extension : kLookupExtensions) {
    fs::path candidate = dir / (std::string(kConfigFileStem) + "." + extension);
    if (isRegularish(candidate)) {
      location.read_path = candidate;
      return location;
    }
  }
  if (isRegularish(dir / kConfigFileStem)) location.read_path = dir / kConfigFileStem;
  return location;
}

Result<bool> DecodeConfig(const std::string& yaml_text, AgentAuth& auth) {
  YAML::Node root;
  try {
    root = YAML::Load(yaml_text);
  } catch (const YAML::Exception&) {
    return false;
  }
  // An empty document is valid and leaves `auth` as it was.
  if (root.IsNull()) return true;
  if (!root.IsMap()) return false;

  static constexpr std::array<const char*, 4> kKeys = {"agent_name", "email", "token", "zone"};
  // Filled apart from `auth` and moved in at the end, so an error halfway changes nothing. On
  // success the record is replaced as a whole: a key the file lacks does not keep its earlier
  // value.
  AgentAuth decoded;
  // Matched to kKeys by index, so both lists must keep the same order.
  const std::array<std::string*, 4> targets = {&decoded.AgentName, &decoded.Email, &decoded.Token, &decoded.Zone};
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) continue;
    std::string key = lowerText(entry.first.Scalar());
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (key != kKeys[i]) continue;
      // Only keys the file has may be overridden from the environment.
      const char* from_env = std::getenv(("KYR_" + upperText(key)).c_str());
      // A non-empty variable wins before the file's value is looked at, so it also covers a list
      // or mapping that would otherwise be an error; an empty one counts as unset. A key written
      // `Token` is lower-cased first and looks up KYR_TOKEN.
      if (from_env != nullptr && *from_env != '\0') {
        *targets[i] = from_env;
      } else if (entry.second.IsScalar()) {
        *targets[i] = entry.second.Scalar();
      } else if (entry.second.IsNull()) {
        targets[i]->clear();
      } else {
        return Fail("'" + key + "' expected a text, got " + nodeKind(entry.second));
      }
    }
  }
  auth = std::move(decoded);
  return true;
}

void LoadConfig(const ConfigLocation& location, AgentAuth& auth, std::ostream& err) {
  if (location.read_path) {
    if (auto text = readFile(*location.read_path)) {
      auto decoded = DecodeConfig(*text, auth);
      // The next statement reads `*decoded`, which exists only on success, so this call must not
      // return.
      if (!decoded) PrintfErrorAndExit(&err, "error on unmarshal of config, error:%s", decoded.error().Text().c_str());
      if (*decoded) {
        auto plain = GetPassword(auth);
        if (!plain) {
          logLine(err, "error on decoding the password " + plain.error().Text());
          std::_Exit(1);
        }
        auth.Token = *plain;
      }
    }
  }
  // Also reached when no file could be used, so the zone is never empty afterwards.
  if (auth.Zone.empty()) auth.Zone = kDefaultZone;
}

void WriteConfigFile(const fs::path& path, AgentAuth& auth, std::ostream& err) {
  if (path.empty()) return;
  // Has to come before the record is built, since the record copies the token.
  EncodePassword(auth);
  nlohmann::ordered_json record = {{"agent_name", auth.AgentName}, {"email", auth.Email}, {"token", auth.Token}};
  if (!auth.Zone.empty()) record["zone"] = auth.Zone;
  auto text = ToYamlText(record);
  if (!text) {
    PrintfError(&err, "error on config file marshal. error:[%s]", text.error().Text().c_str());
    return;
  }
  fs::path dir = path.parent_path();
  std::error_code ec;
  // A bare file name has an empty parent and needs no directory. When creation fails, the write
  // below is still attempted and reports its own error.
  if (!dir.empty() && !fs::exists(dir, ec)) {
    if (auto made = makeDirectories(dir); !made) {
      PrintfError(&err, "error on creating config directory in to disk, directory:%s, error:[%s]", dir.c_str(),
                  made.error().Text().c_str());
    }
  }
  // Owner-only: the file holds the agent token. Replaced whole, so a failed write keeps the
  // old credentials instead of losing them.
  if (auto written = common::WriteFileAtomically(path, *text, 0600); !written) {
    PrintfError(&err, "error on writing config file in to disk, filename:%s, error:[%s]", path.c_str(),
                written.error().Text().c_str());
  }
}

}  // namespace kyr::cli

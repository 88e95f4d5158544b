/*
 * Exchanges records with the console over HTTP and reads the version files of the download server.
 * Console methods go through consoleCall, which builds the authentication header, sends the
 * request and decodes the JSON body into the type asked for. The two file methods go through
 * download, which sends no such header, and then through a YAML decoder. Credentials are fetched
 * anew for each header and not stored. The first step that fails ends the call, and its message is
 * passed up in the Result.
 */
#include "console/client.h"

#include <yaml-cpp/yaml.h>

#include "console/agent_auth_header.h"
#include "console/service_urls.h"

namespace kyr::console {
namespace {

// Joined by plain concatenation between the base URL and a path such as "/config", so the base URL
// should not end in a slash.
constexpr const char* kApiPrefix = "/api/agentaccess";

// Reads a YAML document; an empty document is a null node.
Result<YAML::Node> parseYaml(const std::string& text) {
  // yaml-cpp reports bad input by throwing; catching it here lets callers deal with a Result
  // alone.
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Fail("yaml: " + e.msg + " (line " + std::to_string(e.mark.line + 1) + ")");
  }
}

// Returns the text as it was written, so an unquoted version 1.10 stays "1.10" and does not become
// the number 1.1. Null gives empty text; a list or mapping is an error that names `what`.
Result<std::string> scalarText(const YAML::Node& node, const std::string& what) {
  if (node.IsNull()) return std::string();
  if (!node.IsScalar()) return Fail("yaml: cannot unmarshal a non-text value into " + what);
  return node.Scalar();
}

}  // namespace

Result<VersionData> DecodeVersionData(const std::string& yaml_text) {
  auto doc = parseYaml(yaml_text);
  if (!doc) return Fail(doc.error());
  VersionData data;
  if (doc->IsNull()) return data;
  if (!doc->IsMap()) return Fail("yaml: cannot unmarshal the document into the version record: not a mapping");
  for (const auto& entry : *doc) {
    std::string key = entry.first.IsScalar() ? entry.first.Scalar() : "";
    // Unknown keys are skipped, so the file can gain entries without breaking this reader. A key
    // that is not text became "" above and is skipped in the same way.
    std::string* field = key == "version" ? &data.Version : key == "git_sha" ? &data.GitSha : nullptr;
    if (field == nullptr) continue;
    auto text = scalarText(entry.second, key);
    if (!text) return Fail(text.error());
    *field = *text;
  }
  return data;
}

Result<ShaSums> DecodeShaSums(const std::string& yaml_text) {
  auto doc = parseYaml(yaml_text);
  if (!doc) return Fail(doc.error());
  ShaSums sums;
  if (doc->IsNull()) return sums;
  if (!doc->IsMap()) return Fail("yaml: cannot unmarshal the checksum list: not a mapping of file names to digests");
  for (const auto& entry : *doc) {
    // Stricter than the version record: one bad entry fails the whole list, so a caller never gets
    // a partial one. A null digest is not an error and is stored as empty text.
    if (!entry.first.IsScalar()) return Fail("yaml: cannot unmarshal a non-text file name in the checksum list");
    auto digest = scalarText(entry.second, entry.first.Scalar());
    if (!digest) return Fail(digest.error());
    sums[entry.first.Scalar()] = *digest;
  }
  return sums;
}

Client::Client(CredentialsSource credentials)
    : Client(std::move(credentials), JsonHttpClient::GetClient(false, kTimeout), ConsoleBaseUrl(),
             DownloadBaseUrl()) {}

Client::Client(CredentialsSource credentials, std::shared_ptr<JsonHttpClient> http, std::string console_url,
               std::string download_url)
    : credentials_(std::move(credentials)),
      http_(std::move(http)),
      console_url_(std::move(console_url)),
      download_url_(std::move(download_url)) {}

Result<std::map<std::string, std::string>> Client::getAuthHeader(bool require_login, bool require_agent_name) const {
  // Read once, so the checks and the header work on the same values.
  Credentials auth = credentials_();
  if (require_login) {
    if (auth.Email.empty() || auth.Token.empty()) return Fail("login required");
    // Checked only when a login is required too; asking for the agent name alone has no effect.
    // Without a login requirement the header is still built, perhaps with empty fields.
    if (require_agent_name && auth.AgentName.empty()) return Fail("login with your agent name");
  }
  // One instant serves both the code and the timestamp, so they cannot fall on different sides of
  // a time step. The timestamp is sent without the shift that Generate applies.
  auto now = std::chrono::system_clock::now();
  auto code = Generate(now);
  if (!code) return Fail(code.error());
  // Filled by position: the first four members are all strings, so reordering them in the struct
  // would swap values without a compile error.
  AgentAuthHeader header{auth.AgentName, auth.Email, auth.Token, *code,
                         std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count()};
  auto value = header.ToJSON();
  if (!value) return Fail(value.error());
  return std::map<std::string, std::string>{{std::string(kAgentAuthHeaderName), *value}};
}

// Defined in this source file, so it can be instantiated only here. When the header cannot be
// built, no request is sent.
template <typename T>
Result<T> Client::consoleCall(const std::string& method, const std::string& path, bool require_login,
                              bool require_agent_name, const std::optional<QueryParams>& query,
                              const std::optional<nlohmann::ordered_json>& body) const {
  auto headers = getAuthHeader(require_login, require_agent_name);
  if (!headers) return Fail(headers.error());
  auto response = http_->ExecuteJson(console_url_ + kApiPrefix + path, method, *headers, query, body, 200);
  if (!response) return Fail(response.error());
  return FromJsonText<T>(response->Body);
}

Result<Agent> Client::GetClientConfig() const { return consoleCall<Agent>("GET", "/config", true, true, {}, {}); }

Result<std::vector<Zone>> Client::GetZones() const {
  return consoleCall<std::vector<Zone>>("GET", "/zone", false, false, {}, {});
}

Result<Server> Client::GetServer() const {
  // The zone comes from its own call to the credentials source, apart from the one made for the
  // header.
  return consoleCall<Server>("GET", "/server", false, false, QueryParams{{"zone", credentials_().Zone}}, {});
}

Result<Plan> Client::GetUnregisteredPlan() const {
  return consoleCall<Plan>("GET", "/unregistered-plan", false, false, {}, {});
}

Result<PlanAndBalance> Client::GetPlan() const {
  return consoleCall<PlanAndBalance>("GET", "/plan", true, false, {}, {});
}

Result<Balance> Client::PostStatistics(const AgentStatistics& statistics) const {
  // The one call here that sends a body; the answer is decoded as the balance.
  return consoleCall<Balance>("POST", "/statistics", true, false, {}, ToJsonValue(statistics));
}

Result<std::string> Client::download(const std::string& path) const {
  auto response = http_->ExecuteJson(download_url_ + path, "GET", {}, {}, {}, 200);
  if (!response) return Fail(response.error());
  return std::move(response->Body);
}

Result<VersionData> Client::GetClientLatestVersion() const {
  auto body = download("/version.txt");
  if (!body) return Fail(body.error());
  return DecodeVersionData(*body);
}

Result<ShaSums> Client::GetClientBinaryShaSums() const {
  auto body = download("/binary/sha256sums.txt");
  // Must come before decoding, because an empty body would decode to an empty list and hide the
  // failure.
  if (!body) return Fail(body.error());
  return DecodeShaSums(*body);
}

}  // namespace kyr::console

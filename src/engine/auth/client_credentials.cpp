/*
 * Obtains an access token by posting a form to the configured token URL with libcurl. Token drives
 * the exchange: it calls post with the credentials in the basic header, calls it again with them
 * in the form when the status is outside 200 to 299, then reads access_token from the JSON body.
 * Both attempts share only the read-only configuration, as post builds its fields, handle and
 * response afresh.
 */
#include "engine/auth/client_credentials.h"
#include "common/http_text.h"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>

namespace kyr::engine::auth {
namespace {

// Form fields in key order, as a URL query would be encoded.
std::string encodeForm(const std::multimap<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += common::QueryEscape(key) + "=" + common::QueryEscape(value);
  }
  return out;
}

// libcurl delivers the body in pieces, so each is appended; returning another count than was
// offered would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

Result<ClientCredentials::Response> ClientCredentials::post(bool credentials_in_form) const {
  // A multimap keeps duplicates, so an endpoint parameter named "scope" is sent beside the one
  // built here and does not replace it.
  std::multimap<std::string, std::string> fields{{"grant_type", "client_credentials"}};
  std::string scope;
  // Scopes "a" and "b" become "a b"; a single empty scope leaves the text empty, and the field is
  // then left out.
  for (const std::string& s : config_.scopes) scope += (scope.empty() ? "" : " ") + s;
  if (!scope.empty()) fields.emplace("scope", scope);
  for (const auto& [key, value] : config_.endpoint_params) fields.emplace(key, value);
  if (credentials_in_form) {
    fields.emplace("client_id", config_.client_id);
    fields.emplace("client_secret", config_.client_secret);
  }
  std::string body = encodeForm(fields);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail("cannot start an HTTP request");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"), &curl_slist_free_all);
  Response response;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, config_.token_url.c_str());
  // libcurl keeps this pointer without copying the data, so body must live unchanged until the
  // transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  std::string user = common::QueryEscape(config_.client_id);
  std::string password = common::QueryEscape(config_.client_secret);
  if (!credentials_in_form) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  }
  // Only transport errors end here; an HTTP error status still counts as a completed transfer and
  // is left to Token.
  if (CURLcode code = curl_easy_perform(c); code != CURLE_OK) {
    return Fail("Post \"" + config_.token_url + "\": " + curl_easy_strerror(code));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Result<std::string> ClientCredentials::Token() const {
  auto response = post(false);
  // A transport error leaves response without a value, so it is returned without a second attempt.
  if (response && (response->status < 200 || response->status > 299)) response = post(true);
  if (!response) return Fail(response.error());
  if (response->status < 200 || response->status > 299) {
    return Fail("cannot fetch token: " + std::to_string(response->status) + "\nResponse: " + response->body);
  }
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
  // ends as a missing token.
  auto json = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  const nlohmann::json* token = json.is_object() && json.contains("access_token") ? &json["access_token"] : nullptr;
  if (token == nullptr || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    return Fail("server response missing access_token");
  }
  return token->get<std::string>();
}

}  // namespace kyr::engine::auth

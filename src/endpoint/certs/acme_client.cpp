/*
 * Runs an ACME order from start to finish over blocking HTTP and returns the issued chain as PEM
 * text. ObtainCertificate loads the directory, registers if no account URL is known, creates the
 * order, answers its authorizations, finalizes and downloads. Apart from the directory fetch and
 * the nonce request, traffic goes through post, which signs each body and retries rejected nonces.
 * Directory, thumbprint, account URL and spare nonce are kept between calls without a lock here,
 * so calls on one client must not overlap.
 */
#include "endpoint/certs/acme_client.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "common/time_format.h"
#include "console/json_http_client.h"
#include "endpoint/certs/acme_certs.h"
#include "endpoint/certs/acme_jws.h"

namespace kyr::endpoint::certs {
namespace {

using nlohmann::json;

// An authority rejects some nonces as stale or at random (RFC 8555 section 6.5); each
// rejection carries a fresh one, so a few more tries succeed.
constexpr int kMaxBadNonceRetries = 20;
constexpr const char* kBadNonce = "urn:ietf:params:acme:error:badNonce";
// Bytes of a response body quoted in an error when it holds no usable problem document.
constexpr std::size_t kMaxQuotedBody = 200;

// Parses without exceptions: malformed text gives a discarded value, reported with the URL like
// any other non-object.
Result<json> parseJson(const AcmeHttpResponse& response, const std::string& url) {
  json value = json::parse(response.body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return Fail("acme: bad JSON from " + url + ": not a JSON object");
  return value;
}

// An empty string counts as missing, so callers can use the result as a URL or token without
// testing it again.
Result<std::string> stringMember(const json& object, const char* name, const std::string& url) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) {
    return Fail("acme: bad JSON from " + url + ": no \"" + name + "\"");
  }
  return it->get<std::string>();
}

// A missing or non-string status becomes "", which matches none of the states compared below.
std::string status(const json& object) {
  auto it = object.find("status");
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// "<type>: <detail>" of an RFC 7807 problem document, as far as it has them.
std::string problemText(const json& problem) {
  std::string text;
  for (const char* name : {"type", "detail"}) {
    auto it = problem.find(name);
    if (it == problem.end() || !it->is_string() || it->get<std::string>().empty()) continue;
    if (!text.empty()) text += ": ";
    text += it->get<std::string>();
  }
  return text;
}

std::string problemType(const AcmeHttpResponse& response) {
  json problem = json::parse(response.body, nullptr, false);
  if (!problem.is_object()) return "";
  auto it = problem.find("type");
  return it != problem.end() && it->is_string() ? it->get<std::string>() : "";
}

// Picks the most telling text there is: the problem document, else the start of the body without
// trailing white space, else the standard reason for the status code.
Error statusError(const std::string& url, const AcmeHttpResponse& response) {
  json problem = json::parse(response.body, nullptr, false);
  std::string detail = problem.is_object() ? problemText(problem) : "";
  if (detail.empty()) {
    detail = response.body.substr(0, kMaxQuotedBody);
    while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) detail.pop_back();
  }
  if (detail.empty()) detail = console::StatusReason(response.status);
  return Error("acme: " + url + " answered " + std::to_string(response.status) + ": " + detail);
}

// The pause the authority asks for (seconds or an HTTP date), else `fallback`.
std::chrono::milliseconds retryAfter(const AcmeHttpResponse& response, std::chrono::milliseconds fallback) {
  const std::string value = response.Header("retry-after");
  if (value.empty()) return fallback;
  // Fewer than seven digits keeps the number within range of stol, which throws on overflow. "120"
  // gives 120 seconds, and the largest accepted value is 999999.
  if (std::ranges::all_of(value, [](unsigned char c) { return std::isdigit(c); }) && value.size() < 7) {
    return std::chrono::seconds(std::stol(value));
  }
  if (auto when = common::ParseRfc1123(value)) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(when->ToSys() - std::chrono::system_clock::now());
    // A date already past gives no wait rather than a negative one.
    return std::max(wait, std::chrono::milliseconds(0));
  }
  return fallback;
}

// The error of the tls-alpn-01 challenge of a failed authorization, else its status.
std::string authorizationFailure(const json& authz) {
  // The first challenge that carries an error object supplies the text.
  if (auto challenges = authz.find("challenges"); challenges != authz.end() && challenges->is_array()) {
    for (const auto& challenge : *challenges) {
      auto error = challenge.find("error");
      if (error != challenge.end() && error->is_object()) return problemText(*error);
    }
  }
  return "status " + status(authz);
}

std::string orderFailure(const json& order) {
  auto error = order.find("error");
  if (error != order.end() && error->is_object()) return problemText(*error);
  return "status " + status(order);
}

}  // namespace

// The key is held as a plain pointer, so it must outlive the client. The HTTP client is built from
// the stored settings because the parameter has been moved from by then.
AcmeClient::AcmeClient(AcmeClientSettings settings, EVP_PKEY* account_key, std::string account_url)
    : settings_(std::move(settings)),
      account_key_(account_key),
      account_url_(std::move(account_url)),
      http_(settings_.http) {}

Result<std::string> AcmeClient::ObtainCertificate(const std::string& name, EVP_PKEY* cert_key,
                                                  ChallengeResponder& responder) {
  // One deadline is shared by all the polling of this order, so time spent on authorizations
  // leaves less for issuance.
  const auto deadline = Clock::now() + settings_.order_timeout;
  // Computed once, as the account key stays the same for the life of the client.
  if (thumbprint_.empty()) {
    auto thumbprint = JwkThumbprint(account_key_);
    if (!thumbprint) return Fail(thumbprint.error());
    thumbprint_ = std::move(*thumbprint);
  }
  if (auto loaded = loadDirectory(); !loaded) return Fail(loaded.error());
  if (account_url_.empty()) {
    if (auto registered = registerAccount(); !registered) return Fail(registered.error());
  }

  const std::string new_order = directory_.at("newOrder").get<std::string>();
  // The extra braces make an array holding one object, with the members "type" and "value".
  json identifiers = json::array({{{"type", "dns"}, {"value", name}}});
  auto created = post(new_order, json{{"identifiers", identifiers}});
  if (!created) return Fail(created.error());
  // The order's own URL comes only in this header, and later polls need it.
  const std::string order_url = created->Header("location");
  if (order_url.empty()) return Fail("acme: no Location from " + new_order);
  auto order = parseJson(*created, new_order);
  if (!order) return Fail(order.error());

  if (auto authzs = order->find("authorizations"); authzs != order->end() && authzs->is_array()) {
    for (const auto& authz : *authzs) {
      if (!authz.is_string()) return Fail("acme: bad JSON from " + new_order + ": no \"authorizations\"");
      if (auto done = authorize(authz.get<std::string>(), name, responder, deadline); !done) return Fail(done.error());
    }
  }

  // The order is read again because its status can change once the authorizations are settled. A
  // "ready" order still needs finalizing, while one already "valid" goes straight to the download.
  order = pollUntil(order_url, [](const json& o) { return status(o) != "pending"; }, deadline);
  if (!order) return Fail(order.error());
  if (status(*order) == "ready") {
    auto finalize = stringMember(*order, "finalize", order_url);
    if (!finalize) return Fail(finalize.error());
    auto csr = NewCertificateRequest(name, cert_key);
    if (!csr) return Fail(csr.error());
    // Only success matters here; the order's progress is read from its own URL below.
    auto finalized = postForJson(*finalize, json{{"csr", Base64Url(*csr)}});
    if (!finalized) return Fail(finalized.error());
    // "ready" also counts as unsettled, in case the order does not yet show the finalize request.
    order = pollUntil(order_url, [](const json& o) { return status(o) != "ready" && status(o) != "processing"; },
                      deadline);
    if (!order) return Fail(order.error());
  }
  if (status(*order) != "valid") return Fail("acme: order for " + Quoted(name) + " failed: " + orderFailure(*order));

  auto certificate_url = stringMember(*order, "certificate", order_url);
  if (!certificate_url) return Fail(certificate_url.error());
  // Without a payload, post sends a signed read of the resource. The text is returned as received;
  // VerifyIssuedChain is what checks it against the name and key.
  auto chain = post(*certificate_url, std::nullopt, "application/pem-certificate-chain");
  if (!chain) return Fail(chain.error());
  return std::move(chain->body);
}

Result<void> AcmeClient::loadDirectory() {
  if (!directory_.is_null()) return {};
  auto response = http_.Do("GET", settings_.directory_url);
  if (!response) return Fail(response.error());
  keepNonce(*response);
  if (response->status >= 400) return Fail(statusError(settings_.directory_url, *response));
  auto directory = parseJson(*response, settings_.directory_url);
  if (!directory) return Fail(directory.error());
  for (const char* member : {"newNonce", "newAccount", "newOrder"}) {
    if (auto url = stringMember(*directory, member, settings_.directory_url); !url) return Fail(url.error());
  }
  // Stored only after the three URLs are known to be non-empty strings, so the later at() and
  // get() calls on them cannot throw.
  directory_ = std::move(*directory);
  return {};
}

Result<void> AcmeClient::registerAccount() {
  json account{{"termsOfServiceAgreed", true}};
  if (!settings_.email.empty()) account["contact"] = json::array({"mailto:" + settings_.email});
  const std::string url = directory_.at("newAccount").get<std::string>();
  // An account that exists already for the key is answered 200 with its URL, a new one 201.
  auto response = post(url, account);
  if (!response) return Fail(response.error());
  std::string location = response->Header("location");
  if (location.empty()) return Fail("acme: no Location from " + url);
  // From here on, post identifies the account by this URL instead of sending the public key.
  account_url_ = std::move(location);
  return {};
}

Result<void> AcmeClient::authorize(const std::string& authz_url, const std::string& name, ChallengeResponder& responder,
                                   Clock::time_point deadline) {
  auto authz = postForJson(authz_url, std::nullopt);
  if (!authz) return Fail(authz.error());
  if (status(*authz) == "valid") return {};  // reused from an earlier order
  if (status(*authz) != "pending") {
    return Fail("acme: authorization for " + Quoted(name) + " failed: " + authorizationFailure(*authz));
  }
  // Points into `authz`, which must therefore stay unchanged while the challenge is read.
  const json* challenge = nullptr;
  if (auto challenges = authz->find("challenges"); challenges != authz->end() && challenges->is_array()) {
    for (const auto& c : *challenges) {
      if (c.is_object() && c.value("type", "") == "tls-alpn-01") challenge = &c;
    }
  }
  if (challenge == nullptr) return Fail("acme: no tls-alpn-01 challenge for " + Quoted(name));
  auto token = stringMember(*challenge, "token", authz_url);
  auto challenge_url = stringMember(*challenge, "url", authz_url);
  if (!token) return Fail(token.error());
  if (!challenge_url) return Fail(challenge_url.error());

  // The answer is for the name the authorization is about, which the order may have written
  // in its own form.
  std::string identifier = name;
  if (auto id = authz->find("identifier"); id != authz->end() && id->is_object()) identifier = id->value("value", name);
  // The key authorization is the token, a dot and the thumbprint: token "abc" and thumbprint "xyz"
  // give "abc.xyz".
  auto answer = NewChallengeCertificate(identifier, *token + "." + thumbprint_);
  if (!answer) return Fail(answer.error());
  // The answer must be in place before the challenge is accepted below, because the authority may
  // connect as soon as it is told.
  responder.PutChallengeCert(identifier, std::make_shared<const CertifiedKey>(std::move(*answer)));
  // Removes the answer on each return path after this point, success included. It refers to
  // `identifier`, which is declared earlier and so outlives it.
  struct Withdraw {
    ChallengeResponder& responder;
    const std::string& name;
    ~Withdraw() { responder.RemoveChallengeCert(name); }
  } withdraw{responder, identifier};

  // An empty object tells the authority to start validating; no payload at all would merely read
  // the challenge.
  if (auto accepted = postForJson(*challenge_url, json::object()); !accepted) return Fail(accepted.error());
  auto settled = pollUntil(authz_url, [](const json& a) { return status(a) != "pending"; }, deadline);
  if (!settled) return Fail(settled.error());
  if (status(*settled) != "valid") {
    return Fail("acme: authorization for " + Quoted(name) + " failed: " + authorizationFailure(*settled));
  }
  return {};
}

Result<AcmeHttpResponse> AcmeClient::post(const std::string& url, const std::optional<json>& payload,
                                          const std::string& accept) {
  // Signing is inside the loop because the nonce is part of the signed header, so a retry needs a
  // new signature. With the limit of 20 retries, at most 21 requests are sent.
  for (int attempt = 0;; ++attempt) {
    auto fresh = nonce();
    if (!fresh) return Fail(fresh.error());
    json header{{"nonce", *fresh}, {"url", url}};
    // Until the account has a URL the server can only know the key from the request itself, so the
    // full public key is sent; afterwards the URL stands for it.
    if (account_url_.empty()) {
      auto jwk = PublicJwk(account_key_);
      if (!jwk) return Fail(jwk.error());
      header["jwk"] = std::move(*jwk);
    } else {
      header["kid"] = account_url_;
    }
    // An absent payload is signed as the empty string, whereas an empty object is signed as "{}".
    auto body = SignJws(account_key_, std::move(header), payload ? payload->dump() : "");
    if (!body) return Fail(body.error());
    auto response = http_.Do("POST", url, *body, accept);
    if (!response) return Fail(response.error());
    // Done before the status is looked at, so a nonce carried by an error response is ready for
    // the retry.
    keepNonce(*response);
    if (response->status < 400) return response;
    if (attempt < kMaxBadNonceRetries && response->status == 400 && problemType(*response) == kBadNonce) continue;
    return Fail(statusError(url, *response));
  }
}

Result<json> AcmeClient::postForJson(const std::string& url, const std::optional<json>& payload) {
  auto response = post(url, payload);
  if (!response) return Fail(response.error());
  return parseJson(*response, url);
}

// Reads the resource until `settled` accepts it, blocking the calling thread between reads. The
// pause doubles up to the maximum: from 1 s with a maximum of 5 s it runs 1, 2, 4, 5, 5. A
// Retry-After header replaces a single wait and leaves the doubling as it is.
template <typename Pred>
Result<json> AcmeClient::pollUntil(const std::string& url, Pred settled, Clock::time_point deadline) {
  auto pause = settings_.poll_interval;
  for (;;) {
    auto response = post(url, std::nullopt);
    if (!response) return Fail(response.error());
    auto object = parseJson(*response, url);
    if (!object) return Fail(object.error());
    if (settled(*object)) return object;
    auto wait = retryAfter(*response, pause);
    // Gives up before sleeping if the wait would reach the deadline: with 10 s left and 30 s asked
    // for, it fails at once.
    if (Clock::now() + wait >= deadline) return Fail("acme: gave up waiting for " + url);
    std::this_thread::sleep_for(wait);
    pause = std::min(pause * 2, settings_.max_poll_interval);
  }
}

Result<std::string> AcmeClient::nonce() {
  // The exchange empties the store, so a kept nonce is used for one request only.
  if (!nonce_.empty()) return std::exchange(nonce_, "");
  const std::string url = directory_.at("newNonce").get<std::string>();
  auto response = http_.Do("HEAD", url);
  if (!response) return Fail(response.error());
  if (response->status >= 400) return Fail(statusError(url, *response));
  std::string fresh = response->Header("replay-nonce");
  if (fresh.empty()) return Fail("acme: no Replay-Nonce from " + url);
  // Handed straight to the caller and not stored, since it is about to be used.
  return fresh;
}

// The newest nonce replaces the kept one; a response without the header leaves it alone.
void AcmeClient::keepNonce(const AcmeHttpResponse& response) {
  if (std::string fresh = response.Header("replay-nonce"); !fresh.empty()) nonce_ = std::move(fresh);
}

}  // namespace kyr::endpoint::certs

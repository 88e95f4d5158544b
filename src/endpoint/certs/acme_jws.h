// The signed requests of ACME (RFC 8555): the account key as a JSON Web Key, its thumbprint,
// and flattened JSON Web Signatures with ES256 (P-256 keys) or RS256 (RSA keys).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/result.h"
#include "endpoint/certs/certified_key.h"

namespace kyr::endpoint::certs {

// A new P-256 key, for accounts and certificates.
Result<KeyPtr> NewEcKey();

// The public half of `key` as a JSON Web Key (RFC 7517); fails for keys other than P-256 and RSA.
Result<nlohmann::json> PublicJwk(EVP_PKEY* key);

// The JWK thumbprint (RFC 7638) of `key`, URL-safe Base64 without padding.
Result<std::string> JwkThumbprint(EVP_PKEY* key);

// The flattened JWS of `payload` (an empty payload is ACME's POST-as-GET) under the protected
// header `header`, to which the algorithm is added.
Result<std::string> SignJws(EVP_PKEY* key, nlohmann::json header, std::string_view payload);

// URL-safe Base64 without padding, as JOSE writes binary values.
std::string Base64Url(std::string_view data);

}  // namespace kyr::endpoint::certs

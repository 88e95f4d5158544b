// Reading and writing certificates and private keys: PEM text, files written whole or not at
// all, and the checks that make a chain and a key one usable pair.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "endpoint/certs/certified_key.h"

namespace kyr::endpoint::certs {

// Errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFileText(const std::filesystem::path& path);

// Writes `data` to a temporary file beside `path`, with permissions `mode`, and renames it over
// `path`: a reader sees the old content or the new one, never a part. Errors read
// "write <path>: <reason>".
Result<void> WriteFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Creates `dir` and any missing parents; errors read "mkdir <dir>: <reason>".
Result<void> CreateDirectories(const std::filesystem::path& dir);

// One "CERTIFICATE" block.
std::string CertificatePem(X509* cert);
// One "PRIVATE KEY" block: the key in PKCS #8 form.
std::string PrivateKeyPem(EVP_PKEY* key);

// Every "CERTIFICATE" block of `pem`, in order. `source` names the input in the errors
// "tls: no certificate in <source>" and "tls: bad certificate in <source>: <reason>".
Result<std::vector<CertPtr>> ParseCertificates(std::string_view pem, std::string_view source);
// The first private key of `pem` (other blocks before it are skipped): PKCS #8, PKCS #1
// ("RSA PRIVATE KEY") or SEC 1 ("EC PRIVATE KEY"), unencrypted. Errors: "tls: no private key
// in <source>", "tls: bad private key in <source>: <reason>".
Result<KeyPtr> ParsePrivateKey(std::string_view pem, std::string_view source);

// Pairs a chain with its key; fails with "tls: private key does not match public key" unless
// the key belongs to the first certificate.
Result<CertifiedKey> NewCertifiedKey(std::vector<CertPtr> chain, KeyPtr key);

// Reads a PEM chain and a PEM key from two files and pairs them.
Result<CertifiedKey> LoadCertifiedKey(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);

std::chrono::system_clock::time_point ToTimePoint(const ASN1_TIME* time);

}  // namespace kyr::endpoint::certs

// A throw-away certificate authority and one server certificate signed by it, made fresh at
// every start so nothing secret is ever checked in.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace kyr::devserver {

struct TestPki {
  std::string ca_cert_pem;
  std::string ca_key_pem;  // kept in memory only, to issue certificates for more names later
  std::string server_cert_pem;
  std::string server_key_pem;
};

struct IssuedCert {
  std::string cert_pem;
  std::string key_pem;
};

// `hosts` become the server certificate's subject alternative names: IP addresses as IP
// entries, everything else as DNS names.
Result<TestPki> MakeTestPki(const std::vector<std::string>& hosts);

// A fresh key and a server certificate for `hosts` (as above), signed by the CA of `pki`.
Result<IssuedCert> IssueServerCert(const TestPki& pki, const std::vector<std::string>& hosts);

}  // namespace kyr::devserver

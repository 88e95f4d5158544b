// TLS server contexts that present, for whatever server name a client asks for, a certificate
// of the test CA naming it: the tunnel port and the public HTTPS port then pass a client's
// host-name check for every subdomain and custom domain, as the hosted side's real
// certificates do.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/asio.h"
#include "common/result.h"
#include "devserver/test_pki.h"

namespace kyr::devserver {

class SniCertificates {
 public:
  explicit SniCertificates(TestPki pki) : pki_(std::move(pki)) {}

  // A server context whose default chain is the PKI's server certificate (for clients that
  // send no name) and which issues one for each other name on first use. The context keeps
  // `certs` alive.
  static Result<std::shared_ptr<asio::ssl::context>> NewServerContext(std::shared_ptr<SniCertificates> certs);

  // The certificate and key for `host` (lower case), issued once and then reused; an error for
  // a name that is not a plain DNS name.
  Result<IssuedCert> For(const std::string& host);

 private:
  const TestPki pki_;
  std::mutex mu_;
  std::map<std::string, IssuedCert> issued_;
};

}  // namespace kyr::devserver

/*
 * Brings up an ACME authority in steps that build on each other: openssl makes a short-lived CA
 * and listener certificate, then the DNS server starts, then pebble with a configuration naming
 * the certificate, and last its issuing root is downloaded. A step that fails puts its message in
 * error_ and ends the constructor without throwing, so a fixture object exists either way and
 * Error() must be checked before it is used.
 */
#include "support/pebble_fixture.h"

#include <fstream>

namespace kyr::test {

PebbleFixture::PebbleFixture(PebbleOptions options) {
  namespace fs = std::filesystem;
  const fs::path dir = dir_.Path();
  const std::string d = dir.string();
  // Pebble's API listener needs a certificate for 127.0.0.1; the package ships none.
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before bash reads it. Its "set -e" makes the first failing openssl command decide the exit
  // status tested below.
  std::ofstream(dir / "make-certs.sh")
      << "set -e; cd " << d << "\n"
      << "openssl req -x509" << key << " -keyout api-ca.key -out api-ca.crt -subj /CN=pebble-api-ca -days 2\n"
      << "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > api.ext\n"
      << "openssl req" << key << " -keyout api.key -out api.csr -subj /CN=localhost\n"
      << "openssl x509 -req -in api.csr -CA api-ca.crt -CAkey api-ca.key -CAcreateserial -days 2"
      << " -extfile api.ext -out api.crt\n";
  if (RunCommand("bash " + d + "/make-certs.sh >" + d + "/openssl.log 2>&1") != 0) {
    error_ = "making pebble's certificate failed: " + LogTail(dir / "openssl.log");
    return;
  }

  const std::uint16_t dns_port = FreeLoopbackPort();
  const std::uint16_t dns_management_port = FreeLoopbackPort();
  const std::string dns_address = "127.0.0.1:" + std::to_string(dns_port);
  dns_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"pebble-challtestsrv", "-dns01", dns_address, "-http01", "", "-https01", "",
                               "-tlsalpn01", "", "-management", "127.0.0.1:" + std::to_string(dns_management_port),
                               "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
      dir / "dns.log");
  // Pebble is given this address as its resolver, so the DNS server has to be listening before
  // pebble starts.
  if (!WaitForLoopbackPort(dns_port, *dns_)) {
    error_ = "pebble-challtestsrv did not start: " + LogTail(dir / "dns.log");
    return;
  }

  acme_port_ = FreeLoopbackPort();
  const std::uint16_t management_port = FreeLoopbackPort();
  std::ofstream(dir / "pebble.json") << R"({"pebble":{"listenAddress":"127.0.0.1:)" << acme_port_
                                     << R"(","managementListenAddress":"127.0.0.1:)" << management_port
                                     << R"(","certificate":")" << d << R"(/api.crt","privateKey":")" << d
                                     << R"(/api.key","httpPort":)" << FreeLoopbackPort()
                                     << R"(,"tlsPort":)" << options.tls_port
                                     << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
  pebble_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"env", "PEBBLE_VA_NOSLEEP=1",
                               "PEBBLE_WFE_NONCEREJECT=" + std::to_string(options.nonce_reject_percent), "pebble",
                               "-config", (dir / "pebble.json").string(), "-dnsserver", dns_address, "-strict=false"},
      dir / "pebble.log");
  // The management port is awaited as well because the root certificate is fetched from it right
  // after.
  if (!WaitForLoopbackPort(acme_port_, *pebble_) || !WaitForLoopbackPort(management_port, *pebble_)) {
    error_ = "pebble did not start: " + LogTail(dir / "pebble.log");
    return;
  }
  const std::string fetch_root = "curl -sf --cacert " + ApiCaFile() + " -o " + IssuerRootFile() +
                                 " https://127.0.0.1:" + std::to_string(management_port) + "/roots/0";
  if (RunCommand(fetch_root) != 0) error_ = "fetching pebble's root failed";
}

PebbleFixture::~PebbleFixture() {
  // Pebble goes first, while the resolver it queries is still up. The directory with their files
  // is a member, so it outlives both.
  pebble_.reset();
  dns_.reset();
}

}  // namespace kyr::test

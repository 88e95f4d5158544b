// Certificates for TLS tests, made once per test program with the openssl tool.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kyr::engine::net::test {

// A CA, a server certificate for "server.test" and 127.0.0.1, and a client certificate, all
// issued by the CA; plus an unrelated CA.
struct TestCerts {
  // Paths of the files the script writes, not their contents. The two CAs appear only as
  // certificates, since their keys are needed just while signing.
  std::string dir, ca, server_crt, server_key, client_crt, client_key, other_ca;
};

inline const TestCerts& GetTestCerts() {
  static std::unique_ptr<kyr::test::TempDir> dir;
  static TestCerts certs;
  // The directory pointer doubles as the mark that the work was done. It is set before the script
  // runs, so a failed run is not repeated: later callers get the same paths, even if files are
  // absent.
  if (dir) return certs;
  dir = std::make_unique<kyr::test::TempDir>();
  std::string d = dir->Path().string();
  std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // With set -e the first failing command ends the script with a nonzero status. The CA comes
  // first because the loop signs both leaf certificates with its key.
  std::string script = "set -e; cd " + d +
                       "\n"
                       "openssl req -x509" + key + " -keyout ca.key -out ca.crt -subj /CN=kyr-test-ca -days 2\n"
                       "openssl req -x509" + key + " -keyout other.key -out other.crt -subj /CN=kyr-other-ca -days 2\n"
                       "printf 'subjectAltName=DNS:server.test,IP:127.0.0.1\\n' > server.ext\n"
                       "printf 'extendedKeyUsage=clientAuth\\n' > client.ext\n"
                       "for n in server client; do\n"
                       "  openssl req" + key + " -keyout $n.key -out $n.csr -subj /CN=$n.test\n"
                       "  openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
                       " -extfile $n.ext -out $n.crt\n"
                       "done\n";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before bash reads it.
  std::ofstream(d + "/make.sh") << script;
  if (kyr::test::RunCommand("bash " + d + "/make.sh >" + d + "/openssl.log 2>&1") != 0) {
    ADD_FAILURE() << "making test certificates failed: " << kyr::test::LogTail(d + "/openssl.log");
  }
  certs = {d, d + "/ca.crt", d + "/server.crt", d + "/server.key", d + "/client.crt", d + "/client.key",
           d + "/other.crt"};
  return certs;
}

}  // namespace kyr::engine::net::test

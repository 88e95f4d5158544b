/*
 * Loads the certificate and key files and makes a TLS server configuration of them, with the same
 * error prefix for both steps.
 */
#include "endpoint/builtin_plugins/server_tls.h"

#include "endpoint/builtin_plugins/params.h"
#include "endpoint/certs/pem_io.h"

namespace kyr::endpoint::builtin_plugins {

Result<certs::TLSServerConfigPtr> ServerTLSConfig(const engine::plugin::Params& params) {
  // A missing parameter arrives here as an empty path, with no check of its own.
  auto pair = certs::LoadCertifiedKey(Param(params, "plugin_crt_path"), Param(params, "plugin_key_path"));
  if (!pair) return Fail(pair.error().Wrap("gen TLS config error: "));
  auto config = certs::NewStaticTLSConfig(*pair);
  if (!config) return Fail(config.error().Wrap("gen TLS config error: "));
  return std::move(*config);
}

}  // namespace kyr::endpoint::builtin_plugins

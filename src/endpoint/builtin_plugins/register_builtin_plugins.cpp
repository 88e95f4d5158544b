/*
 * Ties each plug-in type name to the function that builds such a plug-in from its parameters.
 * Nothing is constructed here.
 */
#include "endpoint/builtin_plugins/register_builtin_plugins.h"

#include "endpoint/builtin_plugins/http_proxy_plugin.h"
#include "endpoint/builtin_plugins/reverse_proxy_plugins.h"
#include "endpoint/builtin_plugins/socks5_plugin.h"
#include "endpoint/builtin_plugins/static_file_plugin.h"
#include "endpoint/builtin_plugins/unix_socket_plugin.h"
#include "engine/plugin/registry.h"

namespace kyr::endpoint::builtin_plugins {

void RegisterBuiltinPlugins() {
  using engine::plugin::Register;
  // The first three share one implementation; their functions differ only in the Kind they pass,
  // which fixes the scheme on either side.
  Register("http2https", NewHTTP2HTTPSPlugin);
  Register("https2http", NewHTTPS2HTTPPlugin);
  Register("https2https", NewHTTPS2HTTPSPlugin);
  Register("http_proxy", NewHTTPProxyPlugin);
  Register("socks5", NewSocks5Plugin);
  Register("static_file", NewStaticFilePlugin);
  Register("unix_domain_socket", NewUnixDomainSocketPlugin);
}

}  // namespace kyr::endpoint::builtin_plugins

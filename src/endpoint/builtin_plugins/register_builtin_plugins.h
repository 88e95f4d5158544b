// Start-up registration of the general-purpose tunnel plug-ins.
#pragma once

namespace kyr::endpoint::builtin_plugins {

// Registers "http2https", "https2http", "https2https", "http_proxy", "socks5", "static_file"
// and "unix_domain_socket" in the engine's plug-in registry. Call once at start-up, before any
// proxy configuration is applied.
void RegisterBuiltinPlugins();

}  // namespace kyr::endpoint::builtin_plugins

// keloway-devserver: the hosted side of keloway on one machine, for tests and demos.
// Serves the console API, the download server and the geolocation service over HTTPS on
// loopback, with a certificate from a CA made at start-up, and with --tunnel also the tunnel
// server that agents log in to and publish their proxies on.
#include <CLI/CLI.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/asio.h"
#include "devserver/agent_routes.h"
#include "devserver/console_service.h"
#include "devserver/https_server.h"
#include "devserver/request_log.h"
#include "devserver/polling_thread.h"
#include "devserver/scenario.h"
#include "devserver/sni_certificates.h"
#include "devserver/test_pki.h"
#include "devserver/tunnel_server.h"
#include "engine/crypto/encryption.h"
#include "kyr/build_settings.h"

namespace {

// CLI11 writes parsed flags straight into these fields, so their initial values are the defaults.
// Two need more work after parsing: refuse_proxies holds raw NAME=TEXT entries that main splits
// into faults, and work_conn_timeout_ms is a plain int that main turns into a chrono duration.
struct Options {
  std::string listen = "127.0.0.1";
  unsigned short port = 0;
  std::string scenario;
  std::string cert_dir;
  std::string port_file;
  // The first entry also becomes the certificate's common name. Values given with --host replace
  // this list instead of adding to it, so loopback names must then be repeated if they are still
  // wanted.
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
  bool tunnel = false;
  kyr::devserver::TunnelOptions tunnel_options;
  kyr::devserver::TunnelFaults faults;
  std::vector<std::string> refuse_proxies;  // NAME=TEXT
  int work_conn_timeout_ms = 10000;
};

// Defaults and flag names are spelled out by hand here, so a change to the options in main has to
// be carried over to this text.
constexpr const char* kTunnelHelp = R"help(Tunnel server (--tunnel):
  Clients log in on --tunnel-port with the privilege key made from --tunnel-token; the default
  token "keloway-dev-token" is for development only. Transports: plain TCP, TLS with or without
  the 0x17 head byte, and WebSocket on "/~!vesk"; yamux or one connection per stream. "tcp"
  proxies listen on their remote port (0 = chosen); "http" proxies share --vhost-http-port and
  are routed by Host: their custom domains, <subdomain>.<--subdomain-host>, and for the web
  proxy of the scenario's agent record the domains of all its enabled web endpoints.
  --vhost-https-port ends TLS and routes the same way. TLS on the tunnel and HTTPS ports
  presents a certificate of the test CA for whatever server name the client sends.
  The tunnel port's UDP twin (same number) serves the same transports over KCP unless
  --no-tunnel-kcp. "xtcp" proxies are reached by visitors through --nat-hole-port (UDP, announced
  at login; --no-nat-hole turns it off), where both ends learn each other's address.
  The port file then holds "tunnel <port>", "vhost_http <port>", "vhost_https <port>" and, when
  on, "nat_hole <port>" lines after the HTTPS port. Every received frame is logged on standard
  error as "tunnel recv <Kind> <json>".
Console outage: "console": {"down": true} in the scenario file refuses connections to the HTTPS
port (console, download and geolocation) until it is false or gone; the tunnel keeps running.
Fault switches: the flags below set them at start; the scenario file's "tunnel" member changes
them while running:
  "tunnel": {"refuseLogin": "text", "refuseProxies": {"name": "text", "*": "text"},
             "ignoreNewProxy": true, "noPong": true,
             "dropControl": 1}   (each new value drops every control connection))help";

// The flush comes before the result is read because a full disk may only show up when buffered
// bytes are written out. A file that cannot be opened also ends as false, since the stream is then
// already in a failed state.
bool writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

// Start-up runs from certificates through the scenario and the HTTPS server to the optional tunnel
// server, and the port file comes last, once each enabled server is listening. After parsing, a
// step that fails prints its reason and returns 1. Locals are destroyed in reverse order, so what
// a callback captures by reference has to be declared before the object that holds the callback.
int main(int argc, char** argv) {
  using namespace kyr;
  Options options;
  CLI::App app{"keloway-devserver: console API, download server and geolocation service for tests"};
  app.add_option("--listen", options.listen, "address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "HTTPS port; 0 picks a free one")->capture_default_str();
  // The check only proves that the file exists; whether it parses is found out by the first
  // scenario.Current() below.
  app.add_option("--scenario", options.scenario, "scenario file (JSON) the services answer from")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--cert-dir", options.cert_dir, "directory to write the test CA certificate (ca.crt) to");
  app.add_option("--port-file", options.port_file, "file to write the chosen port to");
  app.add_option("--host", options.hosts, "names and addresses the server certificate covers");
  app.add_flag("--tunnel", options.tunnel, "also run the tunnel server");
  // An alias, not a copy: the options bound below and the assignments after parsing all land in
  // options.tunnel_options.
  auto& tunnel = options.tunnel_options;
  app.add_option("--tunnel-port", tunnel.tunnel_port, "tunnel server port; 0 picks a free one")->capture_default_str();
  app.add_option("--vhost-http-port", tunnel.vhost_http_port, "public HTTP port of \"http\" proxies; 0 picks a free one")
      ->capture_default_str();
  app.add_option("--vhost-https-port", tunnel.vhost_https_port,
                 "public HTTPS port of \"http\" proxies; 0 picks a free one")
      ->capture_default_str();
  // The flags are negative while the option fields are positive, so they are parsed into locals
  // and inverted after parsing.
  bool no_kcp = false;
  bool no_nat_hole = false;
  app.add_flag("--no-tunnel-kcp", no_kcp, "no KCP on the tunnel port's UDP twin");
  app.add_option("--nat-hole-port", tunnel.nat_hole_port, "UDP port of \"xtcp\" visitors; 0 picks a free one")
      ->capture_default_str();
  app.add_flag("--no-nat-hole", no_nat_hole, "no UDP port for \"xtcp\" visitors");
  app.add_option("--tunnel-token", tunnel.token, "token clients prove in their privilege key")->capture_default_str();
  app.add_option("--subdomain-host", tunnel.subdomain_host, "domain under which \"http\" proxies get subdomains");
  app.add_option("--work-conn-timeout-ms", options.work_conn_timeout_ms,
                 "how long a public connection waits for a work connection")
      ->capture_default_str();
  app.add_option("--refuse-login", options.faults.refuse_login, "refuse every login with this text");
  app.add_option("--refuse-proxy", options.refuse_proxies, "NAME=TEXT: refuse this proxy (\"*\" = all) with TEXT");
  app.add_flag("--ignore-new-proxy", options.faults.ignore_new_proxy, "never answer NewProxy");
  app.add_flag("--no-pong", options.faults.no_pong, "never answer Ping");
  app.footer(kTunnelHelp);
  // Returns from main on a bad command line and on --help. Values derived from options have to be
  // computed after this point, as before it they would see only the defaults.
  CLI11_PARSE(app, argc, argv);
  tunnel.listen = options.listen;
  tunnel.kcp = !no_kcp;
  tunnel.nat_hole = !no_nat_hole;
  tunnel.work_conn_timeout = std::chrono::milliseconds(options.work_conn_timeout_ms);
  for (const auto& entry : options.refuse_proxies) {
    // Splits at the first '=', so the text may contain more of them: "web=limit=0" refuses proxy
    // "web" with "limit=0". A name given twice keeps its last text.
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      std::cerr << "keloway-devserver: --refuse-proxy wants NAME=TEXT, got " << entry << "\n";
      return 1;
    }
    options.faults.refuse_proxies[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The same key derivation as the agent's, or no encrypted byte would match.
  engine::crypto::SetStreamKeySalt(settings::kStreamKeySalt);

  auto pki = devserver::MakeTestPki(options.hosts);
  if (!pki) {
    std::cerr << "keloway-devserver: " << pki.error().Text() << "\n";
    return 1;
  }
  if (!options.cert_dir.empty()) {
    // The error code is not looked at: if the directory could not be made, the write below fails
    // and reports it.
    std::error_code ec;
    std::filesystem::create_directories(options.cert_dir, ec);
    if (!writeText(std::filesystem::path(options.cert_dir) / "ca.crt", pki->ca_cert_pem)) {
      std::cerr << "keloway-devserver: cannot write " << options.cert_dir << "/ca.crt\n";
      return 1;
    }
  }

  // Declared ahead of the servers that run on it, so it is destroyed after them on each way out of
  // main.
  asio::io_context io;
  devserver::ScenarioFile scenario(options.scenario);
  // Reads the file once up front so that a broken scenario stops start-up; later on, Get() turns a
  // read error into null instead.
  if (auto loaded = scenario.Current(); !loaded) {
    std::cerr << "keloway-devserver: " << loaded.error().Text() << "\n";
    return 1;
  }
  // The request handler below refers to this object, so it must outlive the server and stay
  // declared before it.
  devserver::ConsoleService console(scenario);
  auto server = devserver::HttpsServer::Listen(
      io, options.listen, options.port, pki->server_cert_pem, pki->server_key_pem,
      [&console](const devserver::HttpRequest& request) { return console.Handle(request); },
      devserver::MakeRequestLogger(std::cerr));
  if (!server) {
    std::cerr << "keloway-devserver: " << server.error().Text() << "\n";
    return 1;
  }
  (*server)->Start();
  // Anything but a boolean true counts as up, including a missing member or a scenario that cannot
  // be read. The type test comes before get<bool>(), which throws on other types, and an exception
  // leaving the polling thread would end the process.
  auto console_down = [&scenario] {
    nlohmann::json console = scenario.Get("console");
    return console.is_object() && console.contains("down") && console["down"].is_boolean() &&
           console["down"].get<bool>();
  };
  (*server)->SetDown(console_down());
  // PollingThread waits one interval before its first call, hence the direct SetDown above:
  // without it a scenario that starts as down would accept connections for about 100 ms. Being
  // declared after the server, the scenario and console_down, it is joined before they are
  // destroyed, on the early returns below as well.
  devserver::PollingThread console_watch(std::chrono::milliseconds(100),
                                         [&] { (*server)->SetDown(console_down()); });

  // Asked of the server rather than taken from options.port, which is still 0 when a free port was
  // requested.
  const unsigned short port = (*server)->Port();
  std::string host = options.listen.find(':') != std::string::npos ? "[" + options.listen + "]" : options.listen;
  std::cout << "console https://" << host << ":" << port << std::endl;
  // The first line of the port file is the bare HTTPS port; the tunnel lines added later carry a
  // name before the number.
  std::string ports = std::to_string(port) + "\n";

  devserver::TunnelLog tunnel_log(std::cerr);
  devserver::FaultSwitches switches(options.faults);
  // Both stay null without --tunnel. The watcher's callback holds a raw pointer to the tunnel
  // server, so the watcher is declared second and thus destroyed first when main returns early.
  std::unique_ptr<devserver::TunnelServer> tunnel_server;
  std::unique_ptr<devserver::FaultWatcher> watcher;
  if (options.tunnel) {
    auto tls = devserver::SniCertificates::NewServerContext(std::make_shared<devserver::SniCertificates>(*pki));
    if (!tls) {
      std::cerr << "keloway-devserver: " << tls.error().Text() << "\n";
      return 1;
    }
    // Reads the agent record anew on each call, so an edit to the scenario file takes effect
    // without a restart. It has to be set before Listen is given the options.
    tunnel.extra_http_hosts = [&scenario](const engine::msg::NewProxy& proxy) {
      return devserver::AgentHttpHosts(scenario.Get("agent"), proxy.ProxyName);
    };
    auto listening = devserver::TunnelServer::Listen(io.get_executor(), tunnel, *tls, switches, tunnel_log);
    if (!listening) {
      std::cerr << "keloway-devserver: " << listening.error().Text() << "\n";
      return 1;
    }
    tunnel_server = std::move(*listening);
    tunnel_server->Start();
    watcher = std::make_unique<devserver::FaultWatcher>(scenario, options.faults, switches,
                                                        [s = tunnel_server.get()] { s->DropControls(); });
    std::cout << "tunnel " << host << ":" << tunnel_server->TunnelPort() << "\n"
              << "vhost http://" << host << ":" << tunnel_server->VhostHttpPort() << "\n"
              << "vhost https://" << host << ":" << tunnel_server->VhostHttpsPort() << std::endl;
    ports += "tunnel " + std::to_string(tunnel_server->TunnelPort()) + "\nvhost_http " +
             std::to_string(tunnel_server->VhostHttpPort()) + "\nvhost_https " +
             std::to_string(tunnel_server->VhostHttpsPort()) + "\n";
    // Port 0 stands for no hole-punching port, and the line is then left out, so readers of the
    // file must not count on it.
    if (tunnel_server->NatHolePort() != 0) ports += "nat_hole " + std::to_string(tunnel_server->NatHolePort()) + "\n";
  }

  if (!options.port_file.empty()) {
    // Written under a temporary name and renamed, so a reader never sees a partial port.
    std::filesystem::path tmp = options.port_file + ".tmp";
    // The temporary file sits beside the target, so the rename stays within one file system and
    // replaces an older port file in one step. If the write fails, the rename is not tried and the
    // old file stays.
    if (!writeText(tmp, ports) || std::rename(tmp.c_str(), options.port_file.c_str()) != 0) {
      std::cerr << "keloway-devserver: cannot write " << options.port_file << "\n";
      return 1;
    }
  }

  // Until this set exists, SIGINT and SIGTERM have their default effect and end the process at
  // once.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  // Blocks here, serving on the main thread, until the signal handler stops the context.
  io.run();
  // The watcher's thread may still post a drop; stop it before the server goes.
  watcher.reset();
  tunnel_server.reset();
  return 0;
}

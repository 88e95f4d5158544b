// A stand-in for the agent's runners while the benchmark needs one: builds the tunnel
// client's configuration the way the agent does (TLS with the head byte, yamux, one pooled
// work connection, errors-only log) plus the proxies named on the command line, and runs the
// tunnel service until SIGINT or SIGTERM.
//
//   tunnel_bench_agent --server-port 7000 --token T --ca-file ca.crt
//       --proxy tcp:bulk:18601:18701 --proxy http:web:18602:web.bench.test:encryption,compression
#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <sstream>
#include <thread>

#include "engine/config/client_common_conf.h"
#include "engine/config/proxy_conf.h"
#include "engine/crypto/encryption.h"
#include "engine/log/log_output.h"
#include "engine/service/service.h"
#include "kyr/build_settings.h"

namespace {

using namespace kyr;
using namespace kyr::engine;

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
  return parts;
}

// TYPE:NAME:LOCAL_PORT:REMOTE[:FLAGS]; REMOTE is the public port of a "tcp" proxy and the
// custom domain of an "http" proxy; FLAGS is a comma list of "encryption" and "compression".
Result<std::shared_ptr<const config::ProxyConf>> parseProxy(const std::string& arg) {
  auto parts = split(arg, ':');
  if (parts.size() < 4 || parts.size() > 5) return Fail("proxy wants TYPE:NAME:LOCAL_PORT:REMOTE[:FLAGS], got " + arg);
  auto conf = config::DefaultProxyConf(parts[0]);
  if (!conf || (parts[0] != "tcp" && parts[0] != "http")) return Fail("proxy type must be tcp or http: " + arg);
  auto& base = conf->GetBaseInfo();
  base.ProxyName = parts[1];
  base.ProxyType = parts[0];
  try {
    base.LocalPort = std::stoi(parts[2]);
    if (auto* tcp = dynamic_cast<config::TCPProxyConf*>(conf.get())) tcp->RemotePort = std::stoi(parts[3]);
  } catch (const std::exception&) {
    return Fail("bad port in " + arg);
  }
  if (auto* http = dynamic_cast<config::HTTPProxyConf*>(conf.get())) http->CustomDomains = {{parts[3]}};
  if (parts.size() == 5) {
    for (const auto& flag : split(parts[4], ',')) {
      if (flag == "encryption") {
        base.UseEncryption = true;
      } else if (flag == "compression") {
        base.UseCompression = true;
      } else {
        return Fail("unknown proxy flag " + flag);
      }
    }
  }
  return std::shared_ptr<const config::ProxyConf>(std::move(conf));
}

}  // namespace

int main(int argc, char** argv) {
  auto cfg = config::GetDefaultClientConf();
  cfg.ServerAddr = "127.0.0.1";
  cfg.TLSEnable = true;
  cfg.DisableLogColor = true;
  cfg.LogLevel = "error";
  cfg.HTTPProxy.clear();  // loopback only, whatever the environment says
  std::vector<std::string> proxy_args;
  std::size_t threads = 1;

  CLI::App app{"tunnel_bench_agent: the tunnel service with proxies from the command line"};
  app.add_option("--server-addr", cfg.ServerAddr, "tunnel server address")->capture_default_str();
  app.add_option("--server-port", cfg.ServerPort, "tunnel server port")->required();
  app.add_option("--token", cfg.Token, "token of the login")->required();
  app.add_option("--ca-file", cfg.TLSTrustedCaFile, "CA the server's certificate is checked against")
      ->check(CLI::ExistingFile);
  app.add_flag("!--no-tls", cfg.TLSEnable, "plain TCP to the server");
  app.add_flag("!--no-mux", cfg.TCPMux, "one server connection per work connection");
  app.add_option("--pool-count", cfg.PoolCount, "work connections the server may keep ready")->capture_default_str();
  app.add_option("--threads", threads, "I/O threads")->capture_default_str();
  app.add_option("--log-level", cfg.LogLevel, "engine log level")->capture_default_str();
  app.add_option("--proxy", proxy_args, "TYPE:NAME:LOCAL_PORT:REMOTE[:FLAGS] (repeatable)")->required();
  CLI11_PARSE(app, argc, argv);

  config::ProxyConfMap proxies;
  for (const auto& arg : proxy_args) {
    auto proxy = parseProxy(arg);
    if (!proxy) {
      std::cerr << "tunnel_bench_agent: " << proxy.error().Text() << "\n";
      return 1;
    }
    if (auto checked = (*proxy)->CheckForCli(); !checked) {
      std::cerr << "tunnel_bench_agent: " << arg << ": " << checked.error().Text() << "\n";
      return 1;
    }
    proxies[(*proxy)->GetBaseInfo().ProxyName] = *proxy;
  }

  crypto::SetStreamKeySalt(settings::kStreamKeySalt);
  log::InitLog("console", "console", cfg.LogLevel, cfg.LogMaxDays, cfg.DisableLogColor);

  // The signals are taken by one waiting thread; every other thread inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto created = service::NewService(std::move(proxies), {}, "", cfg);
  if (!created) {
    std::cerr << "tunnel_bench_agent: " << created.error().Text() << "\n";
    return 1;
  }
  auto svc = *created;
  std::thread waiter([svc, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    svc->Close();
  });
  auto result = svc->RunBlocking(threads);
  // Run may end on its own (refused login); wake the waiter so it can be joined.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (!result) {
    std::cerr << "tunnel_bench_agent: " << result.error().Text() << "\n";
    return 1;
  }
  return 0;
}

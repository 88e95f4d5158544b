// keloway-devserver: the hosted side of keloway on one machine, for tests and demos.
// Serves the console API, the download server and the geolocation service over HTTPS on
// loopback, with a certificate from a CA made at start-up.
#include <CLI/CLI.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/asio.h"
#include "devserver/console_service.h"
#include "devserver/https_server.h"
#include "devserver/request_log.h"
#include "devserver/scenario.h"
#include "devserver/test_pki.h"

namespace {

struct Options {
  std::string listen = "127.0.0.1";
  unsigned short port = 0;
  std::string scenario;
  std::string cert_dir;
  std::string port_file;
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
};

bool writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kyr;
  Options options;
  CLI::App app{"keloway-devserver: console API, download server and geolocation service for tests"};
  app.add_option("--listen", options.listen, "address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "HTTPS port; 0 picks a free one")->capture_default_str();
  app.add_option("--scenario", options.scenario, "scenario file (JSON) the services answer from")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--cert-dir", options.cert_dir, "directory to write the test CA certificate (ca.crt) to");
  app.add_option("--port-file", options.port_file, "file to write the chosen port to");
  app.add_option("--host", options.hosts, "names and addresses the server certificate covers");
  CLI11_PARSE(app, argc, argv);

  auto pki = devserver::MakeTestPki(options.hosts);
  if (!pki) {
    std::cerr << "keloway-devserver: " << pki.error().Text() << "\n";
    return 1;
  }
  if (!options.cert_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.cert_dir, ec);
    if (!writeText(std::filesystem::path(options.cert_dir) / "ca.crt", pki->ca_cert_pem)) {
      std::cerr << "keloway-devserver: cannot write " << options.cert_dir << "/ca.crt\n";
      return 1;
    }
  }

  asio::io_context io;
  devserver::ScenarioFile scenario(options.scenario);
  if (auto loaded = scenario.Current(); !loaded) {
    std::cerr << "keloway-devserver: " << loaded.error().Text() << "\n";
    return 1;
  }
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

  const unsigned short port = (*server)->Port();
  std::string host = options.listen.find(':') != std::string::npos ? "[" + options.listen + "]" : options.listen;
  std::cout << "console https://" << host << ":" << port << std::endl;
  if (!options.port_file.empty()) {
    // Written under a temporary name and renamed, so a reader never sees a partial port.
    std::filesystem::path tmp = options.port_file + ".tmp";
    if (!writeText(tmp, std::to_string(port) + "\n") || std::rename(tmp.c_str(), options.port_file.c_str()) != 0) {
      std::cerr << "keloway-devserver: cannot write " << options.port_file << "\n";
      return 1;
    }
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}

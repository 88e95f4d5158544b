// The agent's WebSocket-to-TCP bridge on its own, for the bridge benchmark: starts the bridge
// towards TARGET ("host:port"), prints its listening address and serves on THREADS threads
// until killed.
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/tcp2ws.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bridge_bench_tcp2ws TARGET [THREADS]\n";
    return 2;
  }
  kyr::asio::io_context ioc;
  auto guard = kyr::asio::make_work_guard(ioc);
  auto bridge = kyr::bridge::tcp2ws::Start(ioc.get_executor(), argv[1], true);
  if (!bridge) return 1;
  std::cout << (*bridge)->Address() << std::endl;
  int threads = argc > 2 ? std::stoi(argv[2]) : 1;
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}

// A UDP relay on loopback that loses, duplicates and reorders datagrams with a fixed seed, for
// tests of transports over lossy links. The latest sender is the client (a reconnecting client
// comes from a new port, as behind a NAT that rebinds); everything from the server goes back to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>

namespace kyr::test {

struct LinkFaults {
  double loss = 0;       // probability that a datagram is dropped
  double duplicate = 0;  // probability that it is sent twice
  double reorder = 0;    // probability that it is held back and sent after the next one
  std::uint32_t seed = 1;
};

class LossyUdpRelay {
 public:
  LossyUdpRelay(std::uint16_t server_port, LinkFaults faults);
  ~LossyUdpRelay();
  LossyUdpRelay(const LossyUdpRelay&) = delete;
  LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;

  std::uint16_t Port() const { return port_; }
  std::uint64_t Forwarded() const { return forwarded_; }
  std::uint64_t Dropped() const { return dropped_; }
  // A cut link drops everything, both ways, until it is mended.
  void Cut(bool cut) { cut_ = cut; }

 private:
  void run();

  LinkFaults faults_;
  int front_ = -1;  // the clients' side, bound to Port()
  int back_ = -1;   // connected to the server
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

}  // namespace kyr::test

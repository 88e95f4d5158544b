// A UDP relay that loses, duplicates and reorders datagrams with a fixed seed, for the session
// benchmark: lossy_relay SERVER_PORT LOSS [SEED] prints its own port and relays until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/lossy_udp_relay.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: lossy_relay SERVER_PORT LOSS [SEED]\n");
    return 2;
  }
  kyr::test::LinkFaults faults;
  faults.loss = std::atof(argv[2]);
  faults.seed = argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : 1;
  kyr::test::LossyUdpRelay relay(static_cast<std::uint16_t>(std::atoi(argv[1])), faults);
  std::printf("%u\n", relay.Port());
  std::fflush(stdout);
  for (;;) ::pause();
}

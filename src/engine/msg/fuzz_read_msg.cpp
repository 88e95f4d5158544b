// libFuzzer entry point: arbitrary bytes through the frame reader. Any outcome other than
// a message or an error value (a crash, a leak, unbounded allocation) is a finding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/msg/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kyr::engine::msg;
  auto bytes = std::as_bytes(std::span(data, size));
  std::size_t consumed = 0;
  auto message = ReadMsg(bytes, &consumed);
  if (message) {
    // A decoded message must survive a second trip unchanged.
    auto frame = Pack(*message).value();
    auto again = ReadMsg(std::as_bytes(std::span(frame)));
    if (!again || *again != *message) __builtin_trap();
  }
  // Decoding into a caller's record takes the same path with a different target.
  LoginResp resp;
  (void)ReadMsgInto(bytes, resp);
  return 0;
}

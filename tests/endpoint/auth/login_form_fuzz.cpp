// Fuzz target: any posted login form gives credentials and at most a return target on this
// site, or an error; never a crash or a read past the body.
#include <cstdint>
#include <string_view>

#include "endpoint/auth/login_form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kyr::endpoint::auth;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto form = ParseLoginForm(body);
  if (form && form->return_target && !IsLocalTarget(*form->return_target)) __builtin_trap();
  return 0;
}

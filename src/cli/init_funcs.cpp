/*
 * Sets up a session's limits from its plan and, where there is one, its balance. The limiters and
 * limit enforcement are switched on first; then the data limit comes either from the plan's text,
 * parsed into bytes, or from the remaining balance, and only the balance path starts the reporter.
 */
#include "cli/init_funcs.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "cli/printer.h"
#include "common/byte_units.h"

namespace kyr::cli {
namespace {

struct ByteUnit {
  std::string_view name;
  double factor;
};
// Names are in lower case because the parsed unit is lower-cased before the comparison. `kb`
// counts in thousands, `kib` in 1024s.
constexpr std::array<ByteUnit, 16> kByteUnits = {{
    {"", 1},       {"b", 1},       {"byte", 1},    {"bytes", 1},
    {"kb", 1e3},   {"mb", 1e6},    {"gb", 1e9},    {"tb", 1e12},   {"pb", 1e15},   {"eb", 1e18},
    {"kib", 0x1p10}, {"mib", 0x1p20}, {"gib", 0x1p30}, {"tib", 0x1p40}, {"pib", 0x1p50}, {"eib", 0x1p60},
}};

}  // namespace

std::int64_t DataLimitBytes(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::string_view rest = text;
  while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && space(rest.back())) rest.remove_suffix(1);

  double number = 0;
  // Fixed format reads no exponent: `1e3` gives 1 and the unit `e3`, which is not in the table and
  // goes to GetBytes. `1.5 GB` gives 1.5 and `gb`, hence 1500000000.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number, std::chars_format::fixed);
  if (ec == std::errc() && number >= 0) {
    std::string unit;
    for (const char* p = end; p != rest.data() + rest.size(); ++p) {
      if (!space(*p)) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    for (const auto& [name, factor] : kByteUnits) {
      if (unit != name) continue;
      double bytes = std::floor(number * factor);
      // Converting a double of 2^63 or more to int64 is undefined, so such values are capped: `10
      // EB` is 1e19 and gives the maximum.
      if (bytes >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
      return static_cast<std::int64_t>(bytes);
    }
  }
  return common::GetBytes(text);
}

bool initFuncs(std::ostream* writer, const console::Plan& plan, const console::Balance* balance, RunnerWorld& world) {
  world.InitLimiters(plan.Limits);
  usage::Statistics& statistics = world.Statistics();
  statistics.EnableLimit();

  // The null test comes first, as the code below dereferences `balance`.
  if (balance == nullptr || plan.Name == console::kUnregisteredPlanName) {
    statistics.UpdateLimit(DataLimitBytes(plan.Limits.Data));
    return true;
  }
  // A balance that ends exactly now still counts as valid. The false return matters where Exit
  // comes back to the caller.
  if (balance->ValidTill.ToSys() < world.Now()) {
    PrintfError(writer, "Plan expired");
    world.Exit(1);
    return false;
  }
  statistics.UpdateLimit(balance->DataBalance + balance->ExtraDataBalance);
  world.StartReporter();
  return true;
}

}  // namespace kyr::cli

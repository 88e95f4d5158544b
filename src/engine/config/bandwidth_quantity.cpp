/*
 * Turns texts such as "512KB" into a byte count and keeps the trimmed text beside it. JSON input
 * and NewBandwidthQuantity both go through UnmarshalString, which stores nothing until unit,
 * number and range have passed, so text and count change together or not at all.
 */
#include "engine/config/bandwidth_quantity.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/wire_json.h"

namespace kyr::engine::config {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  // Both positions are inclusive, hence the + 1: in " 1MB " they are 1 and 3, giving a length of
  // 3.
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

Result<double> parseNumber(std::string_view text) {
  auto invalid = [&] { return Fail("parse number \"" + std::string(text) + "\": invalid syntax"); };
  std::string_view digits = text;
  // std::from_chars takes a minus sign but no plus, so the plus is removed here; "+-5" must then
  // be refused, or it would read as -5.
  bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits.starts_with('-'))) return invalid();
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing stops at the first character that does not fit, so "1.5x" is caught by the end
  // position. "1 MB" fails too, because the space before the unit stays in the number.
  if (ec == std::errc::invalid_argument || end != digits.data() + digits.size()) return invalid();
  if (ec == std::errc::result_out_of_range) return Fail("parse number \"" + std::string(text) + "\": value out of range");
  return value;
}

}  // namespace

Result<void> BandwidthQuantity::UnmarshalString(std::string_view text) {
  std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) return {};

  double unit = 0;
  std::string_view number;
  if (trimmed.ends_with("MB")) {
    unit = 1024 * 1024;
    number = trimmed.substr(0, trimmed.size() - 2);
  } else if (trimmed.ends_with("KB")) {
    unit = 1024;
    number = trimmed.substr(0, trimmed.size() - 2);
  } else {
    return Fail("unit not support");
  }
  auto value = parseNumber(number);
  if (!value) return Fail(value.error());
  // Converting a value outside the 64-bit range (or NaN) to an integer is undefined, so such
  // texts are refused rather than turned into an arbitrary limit.
  double bytes = std::trunc(*value * unit);
  // The upper bound, 2 to the power 63, is excluded because it is one more than the largest 64-bit
  // value. The negated form also refuses NaN, for which both comparisons are false. "1.5MB" passes
  // as 1572864.
  if (!(bytes >= -9223372036854775808.0 && bytes < 9223372036854775808.0)) {
    return Fail("parse number \"" + std::string(number) + "\": value out of range");
  }
  text_ = std::string(trimmed);
  bytes_ = static_cast<std::int64_t>(bytes);
  return {};
}

std::string BandwidthQuantity::MarshalJSON() const { return common::DumpWireJson(nlohmann::json(text_)); }

Result<void> BandwidthQuantity::UnmarshalJSON(std::string_view json) {
  nlohmann::json value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail("invalid JSON for a bandwidth quantity");
  if (value.is_null()) return {};
  if (!value.is_string()) return Fail("json: cannot unmarshal " + std::string(value.type_name()) + " into a bandwidth quantity");
  return UnmarshalString(value.get_ref<const std::string&>());
}

Result<BandwidthQuantity> NewBandwidthQuantity(std::string_view text) {
  BandwidthQuantity quantity;
  if (auto r = quantity.UnmarshalString(text); !r) return Fail(r.error());
  return quantity;
}

}  // namespace kyr::engine::config

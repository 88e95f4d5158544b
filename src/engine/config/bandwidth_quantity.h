// A bandwidth written as text ("512KB", "1.5MB") and the bytes per second it stands for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kyr::engine::config {

// The zero value (empty text, 0 bytes) means "no limit".
class BandwidthQuantity {
 public:
  // Parses "<number>MB" or "<number>KB" (upper-case units, powers of two). An empty or blank
  // text succeeds and changes nothing; on failure the value is left as it was.
  Result<void> UnmarshalString(std::string_view text);

  // The text the value was made from, without surrounding white space.
  const std::string& String() const { return text_; }
  std::int64_t Bytes() const { return bytes_; }
  // Equal when the byte counts are, whatever the texts ("1024KB" equals "1MB").
  bool Equal(const BandwidthQuantity& other) const { return bytes_ == other.bytes_; }

  // The text as a JSON string.
  std::string MarshalJSON() const;
  // A JSON string parsed as above; JSON null leaves the value unchanged.
  Result<void> UnmarshalJSON(std::string_view json);

 private:
  std::string text_;
  std::int64_t bytes_ = 0;
};

Result<BandwidthQuantity> NewBandwidthQuantity(std::string_view text);

}  // namespace kyr::engine::config

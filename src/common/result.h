// Error values for every operation that can fail: `Result<T>` holds a value or an `Error`.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace kyr {

// An error with its user-facing text and, where it came from the system or a library, the
// code that callers may test (end of stream, operation aborted, timed out).
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, std::error_code code = {}) : text_(std::move(text)), code_(code) {}
  explicit Error(std::error_code code) : text_(code.message()), code_(code) {}

  const std::string& Text() const { return text_; }
  std::error_code Code() const { return code_; }

  // Puts a caller's context in front of the text and keeps the code.
  Error Wrap(std::string_view prefix) const { return Error(std::string(prefix) + text_, code_); }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::error_code code_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text, std::error_code code = {}) {
  return std::unexpected(Error(std::move(text), code));
}
inline std::unexpected<Error> Fail(std::error_code code) { return std::unexpected(Error(code)); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace kyr

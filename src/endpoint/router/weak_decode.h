// Decoding of settings maps into records with weak typing, as auth provider settings typed
// into the console arrive: a number or boolean where text is expected becomes its text, "true"
// or 1 where a boolean is expected counts, "6" where a number is expected is read. Member names
// match without regard to case; absent and null members keep their zero values.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "common/result.h"
#include "common/wire_json.h"
#include "console/json_fields.h"

namespace kyr::endpoint::router {

namespace weak_detail {

using Json = nlohmann::json;

Result<void> decodeText(const Json& j, std::string& out, const std::string& path);
Result<void> decodeFlag(const Json& j, bool& out, const std::string& path);
Result<void> decodeUnsigned(const Json& j, std::uint64_t& out, std::uint64_t max, const std::string& path);
Result<void> notAnObject(const Json& j, const std::string& path);

template <typename T>
Result<void> decode(const Json& j, T& out, const std::string& path);

class Decoder {
 public:
  Decoder(const Json& in, std::string path) : in_(in), path_(std::move(path)) {}

  template <typename T>
  void operator()(const char* key, T& value, console::FieldOption = console::kKeepEmpty) {
    if (!result_) return;
    const Json* member = common::FindMember(in_, key);
    if (member == nullptr || member->is_null()) return;
    result_ = decode(*member, value, path_.empty() ? std::string(key) : path_ + "." + key);
  }
  Result<void> Take() { return std::move(result_); }

 private:
  const Json& in_;
  std::string path_;
  Result<void> result_;
};

template <typename T>
Result<void> decode(const Json& j, T& out, const std::string& path) {
  if constexpr (std::is_same_v<T, std::string>) {
    return decodeText(j, out, path);
  } else if constexpr (std::is_same_v<T, bool>) {
    return decodeFlag(j, out, path);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t v = 0;
    if (auto r = decodeUnsigned(j, v, std::numeric_limits<T>::max(), path); !r) return r;
    out = static_cast<T>(v);
    return {};
  } else {
    static_assert(console::json_detail::Record<T>, "no weak form for this type");
    if (!j.is_object()) return notAnObject(j, path);
    Decoder d(j, path);
    VisitFields(out, d);
    return d.Take();
  }
}

}  // namespace weak_detail

// `T` is a record that declares its members with VisitFields (see console/json_fields.h).
template <typename T>
Result<T> WeakDecode(const nlohmann::json& j) {
  T out{};
  if (j.is_null()) return out;
  if (auto r = weak_detail::decode(j, out, ""); !r) return Fail(r.error());
  return out;
}

}  // namespace kyr::endpoint::router

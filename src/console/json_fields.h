// One description of a record's JSON members serves both directions: every record declares
//   template <typename V> void VisitFields(Record& record, V& v)
// calling v("key", record.Field) (or v("key", record.Field, kOmitEmpty)) in declaration order.
// Encoding writes members in that order; decoding matches keys without regard to case,
// ignores unknown keys and leaves absent or null members at their zero values.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.h"
#include "common/time_format.h"
#include "common/wire_json.h"

namespace kyr::console {

// The option matters to encoding alone: kOmitEmpty drops a member that isEmpty accepts, while the
// decoder takes the argument and ignores it.
enum FieldOption { kKeepEmpty, kOmitEmpty };

namespace json_detail {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

class Encoder;
class Decoder;

// A type counts as a record when VisitFields accepts it with an Encoder. Argument-dependent lookup
// finds the overload in the record's own namespace, so a new record needs no registration here.
template <typename T>
concept Record = requires(T& record, Encoder& e) { VisitFields(record, e); };

template <typename T>
struct IsMap : std::false_type {};
template <typename V>
struct IsMap<std::map<std::string, V>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename V>
struct IsVector<std::vector<V>> : std::true_type {};
template <typename T>
struct IsShared : std::false_type {};
template <typename V>
struct IsShared<std::shared_ptr<V>> : std::true_type {};

// For numbers and bool the zero value is empty, so 0 or false under kOmitEmpty is not written. A
// shared pointer is empty only when null, even if what it points to is zero.
template <typename T>
bool isEmpty(const T& value) {
  if constexpr (std::is_same_v<T, common::Time>) return value.IsZero();
  else if constexpr (std::is_same_v<T, Json>) return value.is_null() || value.empty();
  else if constexpr (IsShared<T>::value) return value == nullptr;
  else if constexpr (std::is_same_v<T, std::string> || IsMap<T>::value || IsVector<T>::value) return value.empty();
  else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) return value == T{};
  else return false;  // records are never empty
}

// Declared before Encoder because the two recurse: the encoder calls encode for each member, and
// encode makes an Encoder for each nested record.
template <typename T>
OrderedJson encode(const T& value);

class Encoder {
 public:
  template <typename T>
  void operator()(const char* key, const T& value, FieldOption option = kKeepEmpty) {
    if (option == kOmitEmpty && isEmpty(value)) return;
    // ordered_json appends a new key at the end, which keeps declaration order; a repeated key
    // would overwrite the earlier value in its place.
    out_[key] = encode(value);
  }
  OrderedJson Take() { return std::move(out_); }

 private:
  OrderedJson out_ = OrderedJson::object();
};

template <typename T>
OrderedJson encode(const T& value) {
  if constexpr (std::is_same_v<T, common::Time>) {
    return common::FormatRfc3339(value);
  } else if constexpr (std::is_same_v<T, Json>) {
    // A general map keeps its sorted key order.
    return value.is_null() ? OrderedJson() : OrderedJson::parse(value.dump());
  } else if constexpr (IsShared<T>::value) {
    // A null pointer becomes JSON null, unless kOmitEmpty has already dropped the member.
    return value ? encode(*value) : OrderedJson();
  } else if constexpr (IsMap<T>::value) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [k, v] : value) out[k] = encode(v);
    return out;
  } else if constexpr (IsVector<T>::value) {
    OrderedJson out = OrderedJson::array();
    for (const auto& v : value) out.push_back(encode(v));
    return out;
  } else if constexpr (Record<T>) {
    Encoder e;
    // The encoder only reads the members it is handed.
    VisitFields(const_cast<T&>(value), e);
    return e.Take();
  } else {
    return OrderedJson(value);
  }
}

const char* jsonTypeName(const Json& j);

// A Server whose status.nodePort holds text gives "json: cannot unmarshal string into field
// status.nodePort of type int".
inline std::unexpected<Error> mismatch(const Json& j, std::string_view path, std::string_view type) {
  return Fail("json: cannot unmarshal " + std::string(jsonTypeName(j)) + " into field " + std::string(path) +
              " of type " + std::string(type));
}

template <typename T>
Result<void> decode(const Json& j, T& out, const std::string& path);

class Decoder {
 public:
  Decoder(const Json& in, std::string path) : in_(in), path_(std::move(path)) {}

  template <typename T>
  void operator()(const char* key, T& value, FieldOption = kKeepEmpty) {
    // The first error sticks: VisitFields still calls on for the remaining members, but they are
    // skipped and Take returns that error.
    if (!result_) return;
    const Json* member = common::FindMember(in_, key);
    if (member == nullptr || member->is_null()) return;
    // At the top level path_ is empty and the key stands alone; below it keys are joined, so
    // nodePort inside status becomes "status.nodePort".
    result_ = decode(*member, value, path_.empty() ? std::string(key) : path_ + "." + key);
  }
  Result<void> Take() { return std::move(result_); }

 private:
  // Held by reference, so the JSON value must outlive the decoder.
  const Json& in_;
  std::string path_;
  Result<void> result_;
};

template <typename T>
Result<void> decode(const Json& j, T& out, const std::string& path) {
  // Null leaves out as it was, which is the zero value when the caller starts from a fresh one, as
  // FromJsonValue does. In a list of integers, [1, null, 3] decodes to 1, 0, 3.
  if (j.is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return mismatch(j, path, "string");
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return mismatch(j, path, "bool");
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    const char* type = std::is_signed_v<T> ? "int" : "uint";
    // The parser stores non-negative integers as unsigned and negative ones as signed, so both
    // kinds are handled. A float fails both tests and is a mismatch, even 2.0.
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      // For a signed 32-bit field, 3000000000 exceeds 2147483647 and is refused instead of being
      // changed by the cast.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return mismatch(j, path, type);
      out = static_cast<T>(v);
    } else if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      if (v < 0 && !std::is_signed_v<T>) return mismatch(j, path, type);
      if (std::is_signed_v<T> && (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                                  v > static_cast<std::int64_t>(std::numeric_limits<T>::max())))
        return mismatch(j, path, type);
      out = static_cast<T>(v);
    } else {
      return mismatch(j, path, type);
    }
  } else if constexpr (std::is_same_v<T, common::Time>) {
    if (!j.is_string()) return mismatch(j, path, "time");
    auto t = common::ParseRfc3339(j.get_ref<const std::string&>());
    if (!t) return Fail(t.error());
    out = *t;
  } else if constexpr (std::is_same_v<T, Json>) {
    if (!j.is_object()) return mismatch(j, path, "map");
    out = j;
  } else if constexpr (IsShared<T>::value) {
    auto value = std::make_shared<typename T::element_type>();
    if (auto r = decode(j, *value, path); !r) return r;
    out = std::move(value);
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return mismatch(j, path, "map");
    // Built aside and moved in only when each entry has decoded; the result replaces the old map
    // and is not merged into it.
    T decoded;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type value{};
      if (auto r = decode(it.value(), value, path + "." + it.key()); !r) return r;
      decoded.emplace(it.key(), std::move(value));
    }
    out = std::move(decoded);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return mismatch(j, path, "list");
    T decoded;
    for (const auto& item : j) {
      typename T::value_type value{};
      // Items share the list's path, so an error names the field but not the index.
      if (auto r = decode(item, value, path); !r) return r;
      decoded.push_back(std::move(value));
    }
    out = std::move(decoded);
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    if (!j.is_object()) return mismatch(j, path, "object");
    Decoder d(j, path);
    // Records are filled in place: after an error the members visited earlier keep their new
    // values. FromJsonValue discards such a half-filled record.
    VisitFields(out, d);
    return d.Take();
  }
  return {};
}

}  // namespace json_detail

// The record as a JSON object in declaration order.
template <typename T>
nlohmann::ordered_json ToJsonValue(const T& record) {
  return json_detail::encode(record);
}
// Compact wire text of the record ("<", ">" and "&" escaped).
template <typename T>
std::string ToJsonText(const T& record) {
  return common::DumpWireJson(ToJsonValue(record));
}

// Decodes into a fresh value: JSON null gives the zero value.
template <typename T>
Result<T> FromJsonValue(const nlohmann::json& j) {
  T out{};
  if (auto r = json_detail::decode(j, out, ""); !r) return Fail(r.error());
  return out;
}

// Parses JSON text and decodes it; syntax errors carry the parser's reason.
Result<nlohmann::json> ParseJsonText(std::string_view text);

template <typename T>
Result<T> FromJsonText(std::string_view text) {
  auto j = ParseJsonText(text);
  if (!j) return Fail(j.error());
  return FromJsonValue<T>(*j);
}

}  // namespace kyr::console

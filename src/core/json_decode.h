#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"

// Typed reads of JSON values. A failure is a description of the mismatch in plain words ("invalid type:
// string \"x\", expected a boolean"), which the dispatcher puts into its argument refusal.
namespace kestrovia::core {

using DecodeResult = std::string;  // the description of a mismatch

// What was found, as the descriptions name it.
std::string json_unexpected(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);

// Specialise for a type to make it readable from JSON.
template <class T, class Enable = void>
struct JsonDecode;

template <class T>
std::expected<T, std::string> decode_json(const Json& value) {
  return JsonDecode<T>::decode(value);
}

// Enumerations read from their exact, case-sensitive names: specialise EnumNames with a `names` array
// whose index is the enumerator's value.
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <NamedEnum E>
std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<size_t>(value)];
}

template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <NamedEnum E>
std::string unknown_variant(std::string_view name) {
  std::string expected;
  const auto& names = EnumNames<E>::names;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) expected += i + 1 == names.size() ? " or " : ", ";
    expected += fmt::format("`{}`", names[i]);
  }
  return fmt::format("unknown variant `{}`, expected {}{}", name, names.size() > 2 ? "one of " : "", expected);
}

template <NamedEnum E>
struct JsonDecode<E> {
  static std::expected<E, std::string> decode(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    const auto& s = v.get_ref<const std::string&>();
    if (auto e = enum_from_name<E>(s)) return *e;
    return std::unexpected(unknown_variant<E>(s));
  }
};

template <>
struct JsonDecode<bool> {
  static std::expected<bool, std::string> decode(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct JsonDecode<std::string> {
  static std::expected<std::string, std::string> decode(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct JsonDecode<Json> {
  static std::expected<Json, std::string> decode(const Json& v) { return v; }
};

template <>
struct JsonDecode<double> {
  static std::expected<double, std::string> decode(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
  }
};

template <class I>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct JsonDecode<I> {
  static std::expected<I, std::string> decode(const Json& v) {
    constexpr auto name = integer_type_name<I>();
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
      }
      return static_cast<I>(n);
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if (n < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
      }
      return static_cast<I>(n);
    }
    return std::unexpected(invalid_type(v, name));
  }
};

template <class T>
struct JsonDecode<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> decode(const Json& v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = JsonDecode<T>::decode(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct JsonDecode<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> decode(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto x = JsonDecode<T>::decode(item);
      if (!x) return std::unexpected(x.error());
      out.push_back(std::move(*x));
    }
    return out;
  }
};

template <class T>
struct JsonDecode<std::map<std::string, T>> {
  static std::expected<std::map<std::string, T>, std::string> decode(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto x = JsonDecode<T>::decode(it.value());
      if (!x) return std::unexpected(x.error());
      out.emplace(it.key(), std::move(*x));
    }
    return out;
  }
};

// Reads the members of a record one after the other; the first failure is kept.
class JsonObjectReader {
 public:
  // Keeps a pointer to `value`, which must outlive the reader: a temporary would be gone by the first read.
  JsonObjectReader(const Json& value, std::string_view type_name);
  JsonObjectReader(Json&& value, std::string_view type_name) = delete;

  template <class T>
  T required(std::string_view key) {
    if (!error_.empty()) return T{};
    auto it = object_ ? object_->find(key) : Json::const_iterator{};
    if (!object_ || it == object_->end()) {
      error_ = fmt::format("missing field `{}`", key);
      return T{};
    }
    auto x = JsonDecode<T>::decode(*it);
    if (!x) {
      error_ = x.error();
      return T{};
    }
    return std::move(*x);
  }

  template <class T>
  std::optional<T> optional(std::string_view key) {
    if (!error_.empty() || !object_) return std::nullopt;
    auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return std::nullopt;
    auto x = JsonDecode<T>::decode(*it);
    if (!x) {
      error_ = x.error();
      return std::nullopt;
    }
    return std::move(*x);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const Json* object_ = nullptr;
  std::string error_;
};

}  // namespace kestrovia::core

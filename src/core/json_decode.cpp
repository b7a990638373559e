#include "core/json_decode.h"

namespace kestrovia::core {

std::string json_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string {}", dump_json(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "nothing";
  }
  return "value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_unexpected(value), expected);
}

JsonObjectReader::JsonObjectReader(const Json& value, std::string_view type_name) {
  if (value.is_object()) {
    object_ = &value;
  } else {
    error_ = invalid_type(value, fmt::format("struct {}", type_name));
  }
}

}  // namespace kestrovia::core

/*
 * Rebuilds a JSON value along a small part of JSON Schema and returns a copy holding only what the
 * schema describes, or nothing when the value does not fit. A schema without "type" is read as
 * "anyOf", and the first alternative that conforms wins. Objects and arrays recurse member by
 * member. Strings, booleans and numbers are only checked and then copied.
 */
#include "mcp/conform.h"

namespace kestrovia::mcp {

std::optional<Json> conform_to_schema(const Json& schema, const Json& value) {
  // A schema that is not an object rejects every value, and so does one with neither a "type" nor
  // an "anyOf" array.
  if (!schema.is_object()) return std::nullopt;
  auto type_it = schema.find("type");
  if (type_it == schema.end()) {
    auto any = schema.find("anyOf");
    if (any == schema.end() || !any->is_array()) return std::nullopt;
    for (const Json& alternative : *any) {
      // Alternatives are tried in order. For example, anyOf [integer, string] given "3" fails the
      // first alternative and returns the string from the second.
      if (auto conformed = conform_to_schema(alternative, value)) return conformed;
    }
    return std::nullopt;
  }
  if (!type_it->is_string()) return std::nullopt;
  const std::string& type = type_it->get_ref<const std::string&>();
  if (type == "object") {
    auto props = schema.find("properties");
    if (!value.is_object() || props == schema.end() || !props->is_object()) return std::nullopt;
    if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
      for (const Json& name : *required) {
        // A required name that is not itself a string makes the whole object fail, not just that
        // one member.
        if (!name.is_string() || !value.contains(name.get_ref<const std::string&>())) return std::nullopt;
      }
    }
    Json out = Json::object();
    for (const auto& [name, member] : value.items()) {
      auto prop = props->find(name);
      // Unlisted members are dropped rather than rejected. For example, {"a":1,"x":2} against
      // properties {a: integer} gives {"a":1}.
      if (prop == props->end()) continue;
      auto conformed = conform_to_schema(*prop, member);
      if (!conformed) return std::nullopt;
      out[name] = std::move(*conformed);
    }
    return out;
  }
  if (type == "array") {
    if (!value.is_array()) return std::nullopt;
    auto items = schema.find("items");
    Json out = Json::array();
    for (const Json& item : value) {
      // The check sits inside the loop, so an array schema without "items" still accepts the empty
      // array and rejects any other.
      if (items == schema.end()) return std::nullopt;
      auto conformed = conform_to_schema(*items, item);
      if (!conformed) return std::nullopt;
      out.push_back(std::move(*conformed));
    }
    return out;
  }
  if (type == "string") {
    if (!value.is_string()) return std::nullopt;
    if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
      // The enum is compared as whole JSON values, so only a string equal to one of its entries
      // passes.
      if (std::find(e->begin(), e->end(), value) == e->end()) return std::nullopt;
    }
    return value;
  }
  if (type == "boolean") return value.is_boolean() ? std::optional<Json>(value) : std::nullopt;
  if (type == "integer") {
    // An integer type rejects 1.0, while a number type accepts both integers and floats.
    return value.is_number_integer() ? std::optional<Json>(value) : std::nullopt;
  }
  if (type == "number") return value.is_number() ? std::optional<Json>(value) : std::nullopt;
  // Any other type name, such as "null", rejects the value.
  return std::nullopt;
}

}  // namespace kestrovia::mcp

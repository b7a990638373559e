/*
 * Checks JSON values against the subset of JSON Schema that the tool table uses. fits_schema
 * checks type and enum, then passes the value to the checker for its kind (object, array, number
 * or string), then applies anyOf and oneOf. The object and array checkers call fits_schema again
 * for members and items, so nested schemas are checked to any depth. arguments_fit takes a table
 * row's schema from a list parsed once, and parses any other tool's schema afresh on each call.
 */
#include "common/arguments.h"

#include <cmath>
#include <mutex>
#include <regex>
#include <unordered_map>
#include <vector>

namespace kestrovia::common {

namespace {

bool is_integer(const Json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  double d = value.get<double>();
  // A float with no fraction counts, so 3.0 fits "integer" while 3.5, infinity and NaN do not.
  return std::isfinite(d) && std::trunc(d) == d;
}

bool has_type(const Json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "number") return value.is_number();
  if (type == "integer") return is_integer(value);
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  return false;
}

// Characters, not bytes: a name of 120 letters with accents is 120 long.
std::size_t characters(const std::string& text) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx): "é" is C3 A9 and counts once.
  for (unsigned char b : text) n += (b & 0xC0) != 0x80;
  return n;
}

// A keyword's number, when the schema gives one.
std::optional<double> number_of(const Json& schema, const char* keyword) {
  auto it = schema.find(keyword);
  // A keyword whose value is not a number, such as a boolean exclusiveMinimum, is treated as
  // absent.
  if (it == schema.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::size_t> count_of(const Json& schema, const char* keyword) {
  auto it = schema.find(keyword);
  // Only a non-negative integer counts; 2.0, -1 or a string leave the limit unset.
  if (it == schema.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::size_t>();
}

// The table's patterns are few and fixed: each is compiled once and shared by every connection thread.
bool matches(const std::string& pattern, const std::string& text) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const std::regex>> compiled;
  std::shared_ptr<const std::regex> re;
  {
    std::lock_guard lock(mutex);
    auto& slot = compiled[pattern];
    if (!slot) {
      try {
        slot = std::make_shared<const std::regex>(pattern, std::regex::ECMAScript);
      } catch (const std::regex_error&) {
        // A pattern that does not compile is removed from the cache, so no empty slot remains, and
        // it fits no string; it is compiled again on the next call.
        compiled.erase(pattern);
        return false;
      }
    }
    re = slot;
  }
  // The search runs after the lock is released, with the shared pointer keeping the regex alive.
  // regex_search is unanchored, so "a" matches "cat" unless the pattern uses ^ and $.
  return std::regex_search(text, *re);
}

bool fits_object(const Json& schema, const Json& value) {
  const Json* properties = nullptr;
  if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) properties = &*it;
  if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
    for (const Json& name : *it) {
      // A required entry that is not a string fails the object outright.
      if (!name.is_string() || !value.contains(name.get_ref<const std::string&>())) return false;
    }
  }
  if (auto min = count_of(schema, "minProperties"); min && value.size() < *min) return false;
  if (auto max = count_of(schema, "maxProperties"); max && value.size() > *max) return false;
  auto extra = schema.find("additionalProperties");
  for (auto member = value.begin(); member != value.end(); ++member) {
    if (properties) {
      if (auto p = properties->find(member.key()); p != properties->end()) {
        if (!fits_schema(*p, member.value())) return false;
        continue;
      }
    }
    // A member without its own property schema passes when additionalProperties is absent or true;
    // false rejects it, and an object there must fit.
    if (extra == schema.end() || (extra->is_boolean() && extra->get<bool>())) continue;
    if (extra->is_boolean() || !fits_schema(*extra, member.value())) return false;
  }
  return true;
}

bool fits_array(const Json& schema, const Json& value) {
  if (auto min = count_of(schema, "minItems"); min && value.size() < *min) return false;
  if (auto max = count_of(schema, "maxItems"); max && value.size() > *max) return false;
  // Only the single-schema form of items is checked; an array given for items is passed over.
  if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
    for (const Json& item : value) {
      if (!fits_schema(*items, item)) return false;
    }
  }
  if (auto unique = schema.find("uniqueItems"); unique != schema.end() && *unique == true) {
    // Every pair is compared by JSON equality, so the work grows with the square of the length.
    for (std::size_t i = 0; i < value.size(); ++i) {
      for (std::size_t j = i + 1; j < value.size(); ++j) {
        if (value[i] == value[j]) return false;
      }
    }
  }
  return true;
}

bool fits_number(const Json& schema, const Json& value) {
  double v = value.get<double>();
  if (auto min = number_of(schema, "minimum"); min && !(v >= *min)) return false;
  if (auto max = number_of(schema, "maximum"); max && !(v <= *max)) return false;
  if (auto min = number_of(schema, "exclusiveMinimum"); min && !(v > *min)) return false;
  if (auto max = number_of(schema, "exclusiveMaximum"); max && !(v < *max)) return false;
  return true;
}

bool fits_string(const Json& schema, const Json& value) {
  const auto& text = value.get_ref<const std::string&>();
  std::size_t length = characters(text);
  if (auto min = count_of(schema, "minLength"); min && length < *min) return false;
  if (auto max = count_of(schema, "maxLength"); max && length > *max) return false;
  if (auto pattern = schema.find("pattern"); pattern != schema.end() && pattern->is_string()) {
    if (!matches(pattern->get_ref<const std::string&>(), text)) return false;
  }
  return true;
}

// The parsed argument schema of each row, read once.
const std::vector<std::optional<Json>>& table_schemas() {
  static const std::vector<std::optional<Json>> schemas = [] {
    std::vector<std::optional<Json>> out;
    for (const ToolSpec& tool : tool_table()) {
      auto parsed = core::parse_json(tool.input_schema);
      // A schema that does not parse or is not an object is stored as empty, so its row fits no
      // arguments; each index matches the row's index in tool_table.
      out.push_back(parsed && parsed->is_object() ? std::move(parsed) : std::nullopt);
    }
    return out;
  }();
  return schemas;
}

}  // namespace

bool fits_schema(const Json& schema, const Json& value) {
  // The schema true fits everything; false or any other non-object fits nothing.
  if (!schema.is_object()) return schema.is_boolean() && schema.get<bool>();
  if (auto type = schema.find("type"); type != schema.end()) {
    bool any = false;
    if (type->is_string()) {
      any = has_type(value, type->get_ref<const std::string&>());
    } else if (type->is_array()) {
      for (const Json& name : *type) any = any || (name.is_string() && has_type(value, name.get<std::string>()));
    }
    if (!any) return false;
  }
  if (auto choices = schema.find("enum"); choices != schema.end() && choices->is_array()) {
    if (std::find(choices->begin(), choices->end(), value) == choices->end()) return false;
  }
  // Each kind's keywords apply only to values of that kind, so maxLength says nothing about a
  // number.
  if (value.is_object() && !fits_object(schema, value)) return false;
  if (value.is_array() && !fits_array(schema, value)) return false;
  if (value.is_number() && !fits_number(schema, value)) return false;
  if (value.is_string() && !fits_string(schema, value)) return false;
  if (auto any_of = schema.find("anyOf"); any_of != schema.end() && any_of->is_array()) {
    if (std::none_of(any_of->begin(), any_of->end(), [&](const Json& s) { return fits_schema(s, value); }))
      return false;
  }
  if (auto one_of = schema.find("oneOf"); one_of != schema.end() && one_of->is_array()) {
    // Exactly one branch must fit, so a value that fits two oneOf branches fails.
    if (std::count_if(one_of->begin(), one_of->end(), [&](const Json& s) { return fits_schema(s, value); }) != 1)
      return false;
  }
  return true;
}

bool arguments_fit(const ToolSpec& tool, const Json& args) {
  auto table = tool_table();
  // A pointer inside the table's storage identifies the row, whose index picks its pre-parsed
  // schema.
  if (&tool >= table.data() && &tool < table.data() + table.size()) {
    const auto& schema = table_schemas()[static_cast<std::size_t>(&tool - table.data())];
    return schema && fits_schema(*schema, args);
  }
  auto schema = core::parse_json(tool.input_schema);
  return schema && schema->is_object() && fits_schema(*schema, args);
}

}  // namespace kestrovia::common

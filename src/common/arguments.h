#pragma once

#include "common/tools.h"
#include "core/json.h"

// The check of a tool call's arguments against its row's argument schema, before anything runs. It knows
// the JSON Schema keywords the tool table uses: type (one name or a list), properties, required,
// additionalProperties, items, enum, minimum, maximum, exclusiveMinimum, exclusiveMaximum, minLength,
// maxLength (in characters), pattern, minItems, maxItems, uniqueItems, minProperties, maxProperties,
// oneOf and anyOf. Other keywords (description, default) say nothing about a value and are passed over.
namespace kestrovia::common {

// Whether `args` fits the argument schema of `tool`. A schema that does not parse fits nothing.
bool arguments_fit(const ToolSpec& tool, const Json& args);

// Whether `value` fits `schema`.
bool fits_schema(const Json& schema, const Json& value);

}  // namespace kestrovia::common

#pragma once

#include <string>

// What the overlay windows' page queries have in common.
namespace kestrovia::overlays {

// Shortest decimal text that reads back as the same double, without exponent or a whole number's
// fraction: the pages read these numbers with a plain decimal parser.
std::string query_number(double v);

}  // namespace kestrovia::overlays

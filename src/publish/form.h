#pragma once

#include <string>
#include <string_view>

namespace kestrovia::publish {

// One value as application/x-www-form-urlencoded writes it: unreserved bytes kept, space as "+", the rest
// percent-encoded.
std::string form_encode(std::string_view value);

}  // namespace kestrovia::publish

#include "overlays/page_query.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

namespace kestrovia::overlays {

std::string query_number(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
  if (v == 0) return "0";
  // Fixed notation without a precision is the shortest text that reads back as the same double; the
  // longest (the smallest subnormal) takes 326 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

}  // namespace kestrovia::overlays

/*
 * Reads RFC 3339 timestamps into Unix seconds, using fixed-position checks and a civil-day count,
 * and formats them as short local times. When the strict parse fails, format_publish_time falls
 * back to a looser "YYYY-MM-DD HH:MM" read, taken as UTC.
 */
#include "publish/time_text.h"

#include <ctime>

#include <fmt/format.h>

namespace kestrovia::publish {
namespace {

// Counts days from 1970-01-01 for a proleptic Gregorian date, with years counted from March so
// that leap days fall last; for 1970-01-01 it computes era 4, yoe 369, doy 306 and doe 135080, and
// so returns 0.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads count digits starting at position at; the caller must keep at + count within text.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// A field that fills its place exactly, with an optional sign.
std::optional<std::int64_t> signed_field(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

bool is_leap(int y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  // A size of at least 20 keeps every fixed position read below, up to index 19, in range.
  if (t.size() < 20 || t.size() > 40) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':') return std::nullopt;
  auto year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  auto hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12) return std::nullopt;
  int month_days = kDays[*month - 1] + (*month == 2 && is_leap(*year) ? 1 : 0);
  // February gets 29 days only in leap years, so 2024-02-29 passes and 1900-02-29 does not; a leap
  // second of 60 is refused.
  if (*day < 1 || *day > month_days || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::size_t at = 19;
  // Digits are required after a dot but then dropped, so only whole seconds count.
  if (t[at] == '.') {
    ++at;
    std::size_t start = at;
    while (at < t.size() && is_digit(t[at])) ++at;
    if (at == start) return std::nullopt;
  }
  auto zone = t.substr(at);
  if (zone.empty()) return std::nullopt;
  std::int64_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if ((zone[0] == '+' || zone[0] == '-') && zone.size() <= 6) {
    std::string rest;
    for (char c : zone.substr(1)) {
      if (c != ':') rest.push_back(c);
    }
    if (rest.size() != 4) return std::nullopt;
    auto hh = digits(rest, 0, 2), mm = digits(rest, 2, 2);
    if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
    offset = (zone[0] == '+' ? 1 : -1) * (*hh * 3600 + *mm * 60);
  } else {
    return std::nullopt;
  }
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

std::optional<std::string> format_publish_time(std::string_view text) {
  auto seconds = parse_rfc3339(text);
  if (!seconds) {
    if (text.size() < 16) return std::nullopt;
    auto field = [&](std::size_t at, std::size_t n) { return signed_field(text.substr(at, n)); };
    auto y = field(0, 4), mo = field(5, 2), d = field(8, 2), h = field(11, 2), mi = field(14, 2);
    if (!y || !mo || !d || !h || !mi) return std::nullopt;
    // Month and day roll over as in the civil-day count.
    std::int64_t months = *y * 12 + (*mo - 1);
    // Floor division of the month count: "2024-13-05 10:30" becomes 5 January 2025, and a day of
    // 32 in January runs into 1 February through the day offset.
    std::int64_t year = months >= 0 ? months / 12 : (months - 11) / 12;
    std::int64_t month = months - year * 12 + 1;
    seconds = (days_from_civil(year, month, 1) + *d - 1) * 86400 + *h * 3600 + *mi * 60;
  }
  std::time_t when = static_cast<std::time_t>(*seconds);
  std::tm local{};
  if (!localtime_r(&when, &local)) return std::nullopt;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{} {}, {:02}:{:02}", local.tm_mday, kMonths[local.tm_mon], local.tm_hour, local.tm_min);
}

}  // namespace kestrovia::publish

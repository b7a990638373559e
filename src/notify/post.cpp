/*
 * Checks a page's notify_post arguments and turns them into a Notice. post_notice trims Unicode
 * white space from both ends of the title and body, checks their lengths in Unicode scalar values,
 * and maps the PostTarget and optional query to a Target. The first check that fails is returned
 * as an invalid AppError. The UTF-8 helpers expect valid UTF-8 and work out each scalar's length
 * from its lead byte. The JsonDecode specialization reads PostArgs from a JSON object in which
 * every field except query is required.
 */
#include "notify/post.h"

#include <fmt/format.h>

namespace kestrovia::notify {

namespace {

// One scalar value from the start of valid UTF-8 text, and its length in bytes.
std::pair<char32_t, std::size_t> next_scalar(std::string_view text) {
  auto b = static_cast<unsigned char>(text[0]);
  // The lead byte gives the length; for example, 0xE2 is below 0xF0, so it gives 3. A sequence cut
  // off by the end of the text is shortened to the bytes that remain.
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  n = std::min(n, text.size());
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return {c, n};
}

std::pair<char32_t, std::size_t> last_scalar(std::string_view text) {
  // The text must not be empty. The loop steps back over continuation bytes (10xxxxxx) to the lead
  // byte of the last scalar, and the length returned runs from there to the end.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return {next_scalar(text.substr(start)).first, text.size() - start};
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  // Counts every byte that is not a continuation byte; for example, "é" is two bytes and counts as
  // 1.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    auto [c, n] = next_scalar(text);
    if (!white_space(c)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    auto [c, n] = last_scalar(text);
    if (!white_space(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

core::Result<Notice> post_notice(const PostArgs& args, const std::string& origin) {
  auto title = trim_unicode(args.title);
  // The title is checked after trimming, so a title of only spaces is empty and rejected. The
  // body's limit is checked before trimming.
  if (title.empty() || scalar_count(title) > kTitleLimit) {
    return core::fail(core::AppError::invalid(fmt::format("a notification title is 1\u2013{} characters", kTitleLimit)));
  }
  if (scalar_count(args.body) > kBodyLimit) {
    return core::fail(core::AppError::invalid(fmt::format("a notification body is at most {} characters", kBodyLimit)));
  }
  Target target = NoTarget{};
  // Only the studio target may carry a query. None, with no query, keeps NoTarget.
  if (args.target == PostTarget::Studio) {
    if (args.query && !notify_query_ok(*args.query)) {
      return core::fail(core::AppError::invalid("a studio query is `id=` and a capture id"));
    }
    target = StudioTarget{args.query};
  } else if (args.query) {
    return core::fail(core::AppError::invalid("only the studio takes a query"));
  } else if (args.target == PostTarget::SettingsCloud) {
    target = SettingsTarget{SettingsSection::Cloud};
  } else if (args.target == PostTarget::SettingsAccount) {
    target = SettingsTarget{SettingsSection::Account};
  }
  // alert keeps its default of false, so a notice posted by a page is quiet while its window has
  // the user's attention.
  return Notice{std::string(title), std::string(trim_unicode(args.body)), origin, std::move(target), args.tone};
}

}  // namespace kestrovia::notify

namespace kestrovia::core {

// All fields are read before r.ok() is checked, so a failed decode returns the reader's collected
// error.
std::expected<notify::PostArgs, std::string> JsonDecode<notify::PostArgs>::decode(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct PostArgs"));
  JsonObjectReader r(v, "PostArgs");
  notify::PostArgs out;
  out.title = r.required<std::string>("title");
  out.body = r.required<std::string>("body");
  out.target = r.required<notify::PostTarget>("target");
  out.tone = r.required<notify::Tone>("tone");
  out.query = r.optional<std::string>("query");
  if (!r.ok()) return std::unexpected(r.error());
  return out;
}

}  // namespace kestrovia::core

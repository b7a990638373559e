#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json_decode.h"
#include "notify/notify.h"

// What a page hands to notify_post, and the checks that turn it into a notice.
namespace kestrovia::notify {

enum class PostTarget { Studio, SettingsCloud, SettingsAccount, None };

struct PostArgs {
  std::string title;
  std::string body;
  PostTarget target = PostTarget::None;
  Tone tone = Tone::Info;
  std::optional<std::string> query;
};

inline constexpr std::size_t kTitleLimit = 80;
inline constexpr std::size_t kBodyLimit = 240;

// The title and body limits, in Unicode scalar values, and the target's query; the first failure is the
// answer. The notice comes from the window labelled `origin`.
core::Result<Notice> post_notice(const PostArgs& args, const std::string& origin);

// Unicode scalar values of valid UTF-8 text; the text without Unicode white space at either end.
std::size_t scalar_count(std::string_view text);
std::string_view trim_unicode(std::string_view text);

}  // namespace kestrovia::notify

namespace kestrovia::core {

template <>
struct EnumNames<notify::PostTarget> {
  static constexpr std::array<std::string_view, 4> names = {"studio", "settings:cloud", "settings:account", "none"};
};
template <>
struct EnumNames<notify::Tone> {
  static constexpr std::array<std::string_view, 3> names = {"done", "failed", "info"};
};
template <>
struct JsonDecode<notify::PostArgs> {
  static std::expected<notify::PostArgs, std::string> decode(const Json& v);
};

}  // namespace kestrovia::core

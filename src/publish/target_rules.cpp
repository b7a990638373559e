/*
 * Looks up a target's constant rules by id in a fixed two-row table; the pointer stays valid for
 * the life of the program, and an unknown id gives null. The YouTube row leaves both scheduling
 * operations empty.
 */
#include "publish/target_rules.h"

#include <array>

#include "publish/facebook.h"
#include "publish/youtube.h"

namespace kestrovia::publish {

const TargetRules* target_rules(std::string_view target) {
  static const std::array<TargetRules, 2> kRows = {
      TargetRules{"youtube", "YouTube", youtube_start_check, youtube_studio_link, "Open in YouTube Studio", nullptr,
                  nullptr},
      TargetRules{"facebook", "Facebook", facebook_start_check, facebook_post_link, "Open on Facebook",
                  facebook_publish_at, facebook_scheduled_posts_link},
  };
  for (const auto& row : kRows) {
    if (row.id == target) return &row;
  }
  return nullptr;
}

}  // namespace kestrovia::publish

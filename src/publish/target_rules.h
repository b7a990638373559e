#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace kestrovia::publish {

struct StartArgs {
  std::string id;
  std::string target;
  std::string account_id;
  std::string title;
  std::string request;
  std::string ext;
  std::string requested_privacy;
  std::optional<std::string> playlist_id;
  std::optional<std::string> account_name;
  std::optional<std::string> thumb_ext;
  std::optional<std::string> source;
};

// The constant record of one publish target. An operation left empty answers nothing: no refusal, no
// link, no scheduled time. The platforms fill their rows' operations.
struct TargetRules {
  std::string id;
  std::string display_name;
  std::function<std::optional<std::string>(const StartArgs&, const Json& request)> start_check;
  std::function<std::optional<std::string>(std::string_view media, std::string_view item_id)> link;
  std::string action_label;
  std::function<std::optional<std::string>(const Json& request)> publish_at;
  std::function<std::optional<std::string>(std::string_view page_id)> scheduled_link;
};

const TargetRules* target_rules(std::string_view target);

}  // namespace kestrovia::publish

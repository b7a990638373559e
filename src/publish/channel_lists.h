#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "publish/engine.h"
#include "page_api/command.h"

namespace kestrovia::publish {

inline constexpr std::string_view kForceSslScope = "https://www.googleapis.com/auth/youtube.force-ssl";

// The channel's playlists: {"kind":"list","items":[...]}, {"kind":"offline"} or {"kind":"needsPermission"}.
Json youtube_playlists(PublishEngine& engine, const std::string& account_id);
// The assignable video categories of a region and language, [] when they cannot be had.
Json youtube_categories(PublishEngine& engine, const std::string& account_id, std::string_view region,
                        std::string_view lang);
// {"longUploads": the channel's status text or null}.
Json youtube_account_info(PublishEngine& engine, const std::string& account_id);

// The channel-list commands and publish_grant_changed.
void register_channel_commands(page_api::CommandTable& table);

}  // namespace kestrovia::publish

#pragma once

#include <cstdint>

#include "core/json.h"
#include "page_api/command.h"

// The library's file commands: list, measure, copy, delete, trash, locate and reveal captures.
namespace kestrovia::media {

class MediaDir;

// Whole milliseconds since 1970 of a file time; 0 before 1970.
std::uint64_t modified_ms(const struct timespec& time);

// The media_list answer for the folders as they are now.
Json media_list(const MediaDir& dir);

// media_list, media_stat, media_usage, media_copy, media_delete, media_trash, media_locate, media_reveal.
void register_library_commands(page_api::CommandTable& table);

}  // namespace kestrovia::media

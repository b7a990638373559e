#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "publish/engine.h"
#include "publish/form.h"

namespace kestrovia::publish {

struct InsertAnswer {
  std::string video_id;
  std::optional<std::string> privacy_status;
  std::optional<std::string> publish_at;
};

struct VideoProcessing {
  std::optional<std::string> privacy_status;
  std::optional<std::uint8_t> percent;
};
struct VideoFinished {
  std::optional<std::string> privacy_status;
  std::optional<std::string> publish_at;
  std::optional<std::string> note;
};
struct VideoFailed {
  std::string kind;
};
// A 200 answer that is empty or not JSON says nothing about the video (a proxy page, a cut-off body): the
// poll asks again later instead of taking it for a deleted video.
struct VideoUnreadable {};
using VideoStatus = std::variant<VideoProcessing, VideoFinished, VideoFailed, VideoUnreadable>;

struct ApiErrorInfo {
  std::optional<std::string> reason;
  std::optional<std::string> message;
};

// Either a final request-state text ("failed:permission") or a transient failure.
using ExtraOutcome = std::variant<std::string, StepError>;

// The YouTube Data API and Google token addresses, and the readers of YouTube's answers. Immutable and
// shared between the engine thread and the commands without a lock.
class YouTubeApi {
 public:
  // The production addresses, each passed through the endpoint table.
  YouTubeApi();
  YouTubeApi(std::string api_base, std::string token_url);

  const std::string& api_base() const { return api_base_; }
  std::string token_url() const { return token_url_; }
  std::string upload_session_url() const;
  bool is_upload_url(std::string_view address) const;
  std::string video_status_url(std::string_view video_id) const;
  std::string thumbnail_url(std::string_view video_id) const;
  std::string playlist_items_url() const;
  static std::string playlist_item_body(std::string_view playlist_id, std::string_view video_id);
  std::string channels_url() const;
  std::string categories_url(std::string_view region, std::string_view language) const;
  std::string playlists_url() const;

  static std::optional<InsertAnswer> read_insert_answer(std::string_view body);
  static VideoStatus read_video_status(std::string_view body, std::int64_t now_ms, std::int64_t limit_ms);
  static ApiErrorInfo read_api_error(std::string_view body);
  static StepError classify_upload_error(long status, std::string_view body);
  static StepError classify_token_error(long status, std::string_view body);
  static ExtraOutcome classify_extra_error(long status, std::string_view body);

 private:
  std::string api_base_;
  std::string token_url_;
};

}  // namespace kestrovia::publish

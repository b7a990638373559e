#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/json.h"

// Verified downloads: one listed file from the product's web service into a local folder, accepted only
// when its length and SHA-256 digest equal the listed ones. Until then it lives under a hidden part name
// that nothing else reads; the final name only ever holds a whole, verified file.
namespace kestrovia::services {

inline constexpr std::string_view kVerifiedTarget = "kestrovia_lib::verified";

struct Entry {
  std::string download;  // its name in the folder and the last segment of its address
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 hexadecimal digits, any case
};

// A JSON array of objects with "download", "bytes" and "sha256" (other keys ignored); none when any
// object lacks one of them or has another type.
std::optional<std::vector<Entry>> read_entries(const Json& list);

struct DownloadSource {
  std::string base;  // service address and catalogue path, without a trailing "/"
  std::shared_ptr<const core::http::Client> client;
  std::string label;  // "wallpapers" or "models", for log lines
};

// Connection time-out 15 s, idle time-out 30 s unless the options say otherwise.
DownloadSource make_download_source(std::string_view service, std::string_view path, std::string label,
                                    std::optional<core::http::Options> options = std::nullopt);

struct VerifiedError {
  enum class Kind { Network, Mismatch, Io };
  Kind kind = Kind::Network;
  std::string text;

  // Network("the server answered 404 Not Found").
  std::string debug() const;
};

using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// A regular file (links followed) of exactly the listed length; the digest is not recomputed. An entry
// listed with 0 bytes (length unknown) is never complete.
bool file_complete(const std::filesystem::path& folder, const Entry& entry);

// Downloads the entry into folder/download. Blocks: run it on the blocking pool. Progress is called once
// when the server has answered (0 received) and after each piece that leaves the file short. An abort
// flag ends it as a Network failure.
std::expected<void, VerifiedError> verified_fetch(const DownloadSource& source, const std::filesystem::path& folder,
                                                  const Entry& entry, const Progress& progress,
                                                  core::http::AbortFlag abort = nullptr);

// Deletes the part files (".<name>.<uuid>.part") that interrupted downloads left. Never fails.
void remove_partial_downloads(const std::filesystem::path& folder);

// A random (version 4) UUID in its 36-character lower-case form.
std::string random_uuid();

// Lower-case hexadecimal SHA-256 of a streamed body, for the downloads and the update archives.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrovia::services

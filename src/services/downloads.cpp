/*
 * Downloads listed files into a folder and checks each against a listed length and SHA-256 digest
 * before it appears under its final name. verified_fetch streams the response into a hidden,
 * uniquely named part file while hashing it, stopping on a bad status, an overlong body or a write
 * error. Only when length and digest match does PartFile flush and rename the file; every other
 * way out unlinks it. read_entries turns a JSON list into Entry values, file_complete checks a
 * finished file by size, and remove_partial_downloads deletes leftover part files.
 */
#include "services/downloads.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/log.h"

namespace kestrovia::services {

namespace {

std::unexpected<VerifiedError> failure(VerifiedError::Kind kind, std::string text) {
  return std::unexpected(VerifiedError{kind, std::move(text)});
}

// Compares case-insensitively because hex() yields lowercase while a listed digest may be
// uppercase; strings of different lengths never match.
bool same_digest(std::string_view computed, std::string_view listed) {
  if (computed.size() != listed.size()) return false;
  for (size_t i = 0; i < computed.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(computed[i])) != std::tolower(static_cast<unsigned char>(listed[i]))) {
      return false;
    }
  }
  return true;
}

// The part file, deleted on every way out but the rename.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
  // Any early return from verified_fetch destroys the PartFile, which closes the descriptor and
  // unlinks the file unless finish succeeded.
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  bool open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ >= 0;
  }
  bool write(std::string_view bytes) {
    // write may accept fewer bytes than asked, so it loops on the rest; EINTR is retried, and 0
    // counts as failure so the loop cannot spin.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Flushed to the disk, closed and renamed into place; errno tells why not.
  bool finish(const std::filesystem::path& final_path) {
    int rc;
    do {
      rc = ::fsync(fd_);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
    // fd_ is cleared before close so the destructor never closes the descriptor a second time,
    // even when close fails.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return false;
    // The part file sits in the same folder as the target, so the rename stays on one filesystem
    // and replaces any existing file in one step.
    if (::rename(path_.c_str(), final_path.c_str()) != 0) return false;
    kept_ = true;
    return true;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

struct Sha256::State {
  crypto_hash_sha256_state s;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  crypto_hash_sha256_init(&state_->s);
}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  crypto_hash_sha256_update(&state_->s, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Finalises the hash and formats its 32 bytes as 64 lowercase hex characters.
std::string Sha256::hex() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_->s, digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::string random_uuid() {
  // sodium_init returns 1 when already initialised, which is not below 0, so calling it on every
  // UUID is harmless.
  if (sodium_init() < 0) std::abort();  // no random source: nothing in the application can run safely
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Sets the version-4 nibble and the variant bits, then prints 16 bytes as the 8-4-4-4-12 groups.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// All or nothing: a non-object item or any missing or mistyped field refuses the whole list, and
// bytes must be an unsigned number; an empty array gives an empty vector.
std::optional<std::vector<Entry>> read_entries(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<Entry> out;
  for (const auto& item : list) {
    if (!item.is_object()) return std::nullopt;
    auto d = item.find("download");
    auto b = item.find("bytes");
    auto s = item.find("sha256");
    if (d == item.end() || !d->is_string() || b == item.end() || !b->is_number_unsigned() || s == item.end() ||
        !s->is_string()) {
      return std::nullopt;
    }
    out.push_back(Entry{d->get<std::string>(), b->get<std::uint64_t>(), s->get<std::string>()});
  }
  return out;
}

DownloadSource make_download_source(std::string_view service, std::string_view path, std::string label,
                                    std::optional<core::http::Options> options) {
  std::string base = std::string(service) + std::string(path);
  while (base.ends_with('/')) base.pop_back();
  // These 15-second connect and 30-second idle limits apply only when no options are given.
  core::http::Options o;
  o.connect_timeout = std::chrono::seconds(15);
  o.idle_timeout = std::chrono::seconds(30);
  return DownloadSource{std::move(base), std::make_shared<const core::http::Client>(options.value_or(o)),
                        std::move(label)};
}

std::string VerifiedError::debug() const {
  std::string_view name = kind == Kind::Network ? "Network" : kind == Kind::Mismatch ? "Mismatch" : "Io";
  return fmt::format("{}({})", name, Json(text).dump());
}

bool file_complete(const std::filesystem::path& folder, const Entry& entry) {
  // A listed length of 0 is a length not known yet, never an empty file.
  if (entry.bytes == 0) return false;
  std::error_code ec;
  auto path = folder / entry.download;
  // An error while checking counts as incomplete; only the size is compared, the content is not
  // hashed again.
  if (!std::filesystem::is_regular_file(path, ec) || ec) return false;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && size == entry.bytes;
}

std::expected<void, VerifiedError> verified_fetch(const DownloadSource& source, const std::filesystem::path& folder,
                                                  const Entry& entry, const Progress& progress,
                                                  core::http::AbortFlag abort) {
  core::http::Request request;
  request.url = fmt::format("{}/{}", source.base, entry.download);
  request.abort = std::move(abort);

  // The sink callbacks can only answer false to stop the transfer, so they leave their reason here
  // for the checks after stream returns.
  std::optional<VerifiedError> refused;
  std::optional<std::string> bad_status;
  std::unique_ptr<PartFile> part;
  std::uint64_t received = 0;
  Sha256 digest;

  core::http::Sink sink;
  sink.on_head = [&](const core::http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      bad_status = head.status_text();
      return false;
    }
    // Progress starts at 0 once the head is accepted; later reports come only while received is
    // below the total, so the full count is never reported here.
    if (progress) progress(0, entry.bytes);
    // The leading dot and ".part" suffix are what remove_partial_downloads matches; the UUID keeps
    // two fetches of the same entry apart.
    part = std::make_unique<PartFile>(folder / fmt::format(".{}.{}.part", entry.download, random_uuid()));
    if (!part->open()) {
      refused = VerifiedError{VerifiedError::Kind::Io, std::strerror(errno)};
      part.reset();
      return false;
    }
    return true;
  };
  sink.on_data = [&](std::string_view chunk) {
    received += chunk.size();
    // The size is checked before hashing or writing, so with 100 bytes listed, chunks of 60 and 50
    // stop at 110 and the second is never written.
    if (received > entry.bytes) {
      refused = VerifiedError{VerifiedError::Kind::Mismatch, fmt::format("{} is larger than expected", entry.download)};
      return false;
    }
    digest.update(chunk);
    if (!part->write(chunk)) {
      refused = VerifiedError{VerifiedError::Kind::Io, std::strerror(errno)};
      return false;
    }
    if (received < entry.bytes && progress) progress(received, entry.bytes);
    return true;
  };

  auto head = source.client->stream(request, sink);
  // The sink's own reasons are checked before the stream's error so a stop it asked for is
  // reported with its cause.
  if (bad_status) {
    core::log_warn(kVerifiedTarget, "{}: {}: the server answered {}", source.label, entry.download, *bad_status);
    return failure(VerifiedError::Kind::Network, fmt::format("the server answered {}", *bad_status));
  }
  if (refused) return std::unexpected(*refused);
  if (!head) {
    // Logged only when no part file exists, that is when the failure came before an accepted head;
    // a failure mid-body returns without a log line.
    if (!part)
      core::log_warn(kVerifiedTarget, "{}: {}: not reached: {}", source.label, entry.download, head.error().message);
    return failure(VerifiedError::Kind::Network, head.error().message);
  }
  // A body ending early fails here, e.g. "stopped at 70 of 100 bytes", and the part file is
  // unlinked.
  if (received != entry.bytes) {
    return failure(VerifiedError::Kind::Mismatch,
                   fmt::format("{} stopped at {} of {} bytes", entry.download, received, entry.bytes));
  }
  if (!same_digest(digest.hex(), entry.sha256)) {
    return failure(VerifiedError::Kind::Mismatch, fmt::format("{} is not the expected file", entry.download));
  }
  if (!part->finish(folder / entry.download)) return failure(VerifiedError::Kind::Io, std::strerror(errno));
  return {};
}

void remove_partial_downloads(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& item : it) {
    std::string name = item.path().filename().string();
    // Matches any dot-leading ".part" name in this folder only, not in subfolders; removal errors
    // are ignored.
    if (name.size() >= 5 && name.starts_with('.') && name.ends_with(".part")) {
      std::error_code ignored;
      std::filesystem::remove(item.path(), ignored);
    }
  }
}

}  // namespace kestrovia::services

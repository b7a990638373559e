#include "notify/notify.h"

#include <random>

#include <openssl/rand.h>

#include <fmt/format.h>

#include "common/text.h"
#include "core/log.h"

namespace kestrovia::notify {

namespace {

constexpr std::string_view kTarget = "kestrovia_lib::notify";

// A random (version 4) UUID in its 36-character lower-case form.
std::string request_identifier() {
  unsigned char b[16] = {};
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace

std::string notice_payload(const Notice& notice) {
  Json target = Json::object();
  if (notice.target) {
    std::string path = notice.target->string();
    if (!common::valid_utf8(path)) return {};
    target["to"] = "file";
    target["at"] = path;
  } else {
    target["to"] = "none";
  }
  Json payload = Json::object();
  payload["target"] = std::move(target);
  if (notice.origin) payload["origin"] = *notice.origin;
  if (notice.quiet) payload["quiet"] = true;
  return core::dump_json(payload);
}

void notify_show(host::App& app, const Notice& notice) {
  platform::Notification n;
  n.identifier = request_identifier();
  n.title = notice.title;
  n.body = notice.body;
  // A notice about a file offers to show it; every other notice has no button.
  if (notice.target) n.category = "file";
  n.passive = notice.quiet;
  n.sound = !notice.quiet && notice.tone != Tone::Info;
  n.payload = notice_payload(notice);
  if (!app.platform.notifications) {
    core::log_warn(kTarget, "notify: \"{}\" not shown: {}", notice.title, "no notification service");
    return;
  }
  if (auto posted = app.platform.notifications->post(n); !posted) {
    core::log_warn(kTarget, "notify: \"{}\" not shown: {}", notice.title, posted.error().message);
  }
}

}  // namespace kestrovia::notify

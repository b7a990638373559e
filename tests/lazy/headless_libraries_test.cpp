// What a headless run of the real program maps: the window host's libraries never, the media and other
// heavy libraries only once a command uses them.
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "host/app_process.h"

namespace kestrovia {
namespace {

using testing::AppProcess;
using testing::IpcClient;

// The shared objects mapped in a process, by file name ("libc.so.6").
std::set<std::string> shared_objects(pid_t pid) {
  // Reads /proc/<pid>/maps and keeps the last path component of each mapping whose name contains
  // ".so", so a library mapped in several segments is counted once. For example, a line ending in
  // "/usr/lib/x86_64-linux-gnu/libc.so.6" gives "libc.so.6".
  std::set<std::string> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    // Anonymous mappings, the heap and the stack carry no path with a slash, so they are skipped.
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    // A file replaced on disk while it is still mapped shows " (deleted)" after its path. That
    // suffix is 10 characters, so cutting it leaves the library's own name.
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.find(".so") != std::string::npos) out.insert(name);
  }
  return out;
}

// Returns the first mapped name that starts with `prefix`, or an empty string when none does.
// Matching by prefix lets "libavcodec" find the library whatever soname version follows it.
std::string mapped_like(const std::set<std::string>& objects, const std::string& prefix) {
  for (const auto& name : objects)
    if (name.starts_with(prefix)) return name;
  return {};
}

// Prefixes of the libraries that must stay unmapped at start. The window host's libraries come
// first.
constexpr const char* kHeavy[] = {"libgtk-3",
                                  "libwebkit2gtk",
                                  "libjavascriptcoregtk",
                                  "libayatana-appindicator",
                                  "libavcodec",
                                  "libavformat",
                                  "libswscale",
                                  "libopencv",
                                  "libpocketsphinx",
                                  "libarchive",
                                  "libcurl",
                                  "libpulse",
                                  "libicuuc",
                                  "libsecret"};

TEST(HeadlessLibraries, AFirstAnswerNeedsNoHeavyLibraryAndAnEncoderLoadsFfmpeg) {
#ifndef KESTROVIA_LAZY_LIBRARIES
  // Without lazy loading these libraries are linked directly and mapped at start, so the checks
  // below could not hold.
  GTEST_SKIP() << "built with the heavy libraries linked directly";
#endif
  AppProcess app({"--headless"});
  ASSERT_TRUE(app.wait_ready()) << app.error();
  IpcClient client(app.socket());
  ASSERT_TRUE(client.connected());
  // An answered request shows the process is past start-up before its mappings are read.
  ASSERT_TRUE(client.request({{"host", "windows"}}).contains("ok"));

  const auto at_start = shared_objects(app.pid());
  for (const char* heavy : kHeavy) EXPECT_EQ(mapped_like(at_start, heavy), "") << heavy << " is mapped at start";
  // Besides the named libraries, the total number of mapped shared objects at start must stay at
  // or under 60. On failure the whole set is printed.
  EXPECT_LE(at_start.size(), 60u) << ::testing::PrintToString(at_start);

  Json config = {{"width", 128}, {"height", 72}, {"bitrate", 500000}, {"frameRate", 30}};
  auto opened = client.request(
      {{"label", "home"}, {"cmd", "video_encoder_open"}, {"args", {{"sessionId", "lazy-1"}, {"config", config}}}});
  // Success is an "ok" field holding null. A missing "ok" yields false, which fails the check.
  ASSERT_EQ(opened.value("ok", Json(false)), Json(nullptr)) << opened.dump();

  const auto after = shared_objects(app.pid());
  // Opening an encoder must have mapped libavcodec by the time the answer arrives.
  EXPECT_NE(mapped_like(after, "libavcodec"), "");
  // Encoding is no reason to start the window host.
  for (const char* host : {"libgtk-3", "libwebkit2gtk", "libayatana-appindicator"})
    EXPECT_EQ(mapped_like(after, host), "") << host;
}

}  // namespace
}  // namespace kestrovia

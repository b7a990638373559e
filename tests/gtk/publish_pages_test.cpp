// Publishing from the studio under the window host, by pointer as a person does it: a channel signed in
// against the loopback YouTube and token fakes, or a Facebook Page against the loopback Graph fake, a capture in
// the library, the studio's Publish form at the window's default and smallest sizes, the uploads list with its
// Cancel and Retry, the published item's link opened through the URL opener, the question the close button
// asks while the studio works, and the menu-bar panel's upload line.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/socket_path.h"
#include "core/base64.h"
#include "core/json.h"
#include "gtk/assistant_app.h"
#include "gtk/gtk_desktop.h"
#include "gtk/private_desktop.h"
#include "gtk/studio_editor.h"
#include "host/app_process.h"
#include "publish/accounts.h"
#include "support/eventually.h"
#include "support/fake_graph_server.h"
#include "support/fake_youtube.h"

namespace kestrovia::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path shots_folder() {
  return gtk_shots_folder();
}

// A small MP4: an ftyp box and filler. The fake takes any bytes; the studio cannot play it, which only
// keeps the viewer small.
std::string small_mp4() {
  std::string mp4(
      "\0\0\0\x18"
      "ftypisom\0\0\x02\0isommp41",
      24);
  return mp4 + std::string(3000, '\x5a');
}

// The same beginning with filler that differs from byte to byte, long enough that the studio stages it in
// more than two pieces of 4 MiB, the last a short one: a piece sent twice, out of order or cut shows.
std::string long_mp4() {
  std::string mp4 = small_mp4();
  const std::size_t size = 9 * 1024 * 1024 + 321;
  mp4.reserve(size);
  for (std::size_t i = mp4.size(); i < size; ++i) mp4.push_back(char(i * 7 % 251));
  return mp4;
}

// The red of buttons that stop or remove.
bool danger(int r, int g, int b) {
  return r > 200 && g < 90 && b < 90;
}

// The filled boxes of one colour (buttons), top to bottom: big enough that the rings of a focused field or a
// selected card are not counted.
std::vector<Box> filled_boxes(const PrivateDesktop::ScreenPicture& p, const Colour& match) {
  return blocks(p, match, 31, 19, 500);
}

// The lowest line of accent-coloured text (a link button), outside any filled button.
std::optional<Box> lowest_link(const PrivateDesktop::ScreenPicture& p) {
  auto buttons = filled_boxes(p, accent);
  auto inside = [&](int x, int y) {
    for (const auto& b : buttons)
      if (x >= b.left && x <= b.right && y >= b.top && y <= b.bottom) return true;
    return false;
  };
  int lowest = -1;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      if (accent(p.at(x, y, 0), p.at(x, y, 1), p.at(x, y, 2)) && !inside(x, y)) lowest = y;
  if (lowest < 0) return std::nullopt;
  Box box{p.width, lowest, -1, lowest};
  for (int y = std::max(0, lowest - 16); y <= lowest; ++y)
    for (int x = 0; x < p.width; ++x)
      if (accent(p.at(x, y, 0), p.at(x, y, 1), p.at(x, y, 2)) && !inside(x, y)) {
        box.left = std::min(box.left, x), box.right = std::max(box.right, x), box.top = std::min(box.top, y);
      }
  return box;
}

class PublishPages : public ::testing::Test {
 protected:
  static constexpr int kHeader = 46;

  void SetUp() override {
    if (!desktop_.ready()) GTEST_SKIP() << "no private X server: " << desktop_.error();
    cert_ = make_test_certificate(certs_.path());
    if (!cert_) GTEST_SKIP() << "the openssl tool could not make a certificate";
    token_ = std::make_unique<FakeTokenServer>(*cert_);
    ASSERT_TRUE(token_->running());
    token_->issue_to(
        &youtube_, "https://www.googleapis.com/auth/youtube.upload https://www.googleapis.com/auth/youtube.force-ssl");
  }

  void start() {
    Json table = {{"https://www.googleapis.com", youtube_.base()},
                  {"https://oauth2.googleapis.com", token_->base()},
                  {"https://graph.facebook.com", graph_.base()},
                  {"https://graph-video.facebook.com", graph_.base()},
                  {"ca_file", cert_->cert.string()}};
    const auto endpoints = certs_.path() / "endpoints.json";
    std::ofstream(endpoints) << core::dump_json(table);
    // The URL opener writes down what it was asked to open.
    opener_ = certs_.path() / "opener.sh";
    opened_ = certs_.path() / "opened.txt";
    std::ofstream(opener_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    ::chmod(opener_.c_str(), 0755);

    auto env = desktop_.env();
    env.push_back("KESTROVIA_ENDPOINTS=" + endpoints.string());
    env.push_back("KESTROVIA_URL_OPENER=" + opener_.string());
    // The export folder is there, as on a desktop: an export goes to it without asking. With an assistant, AI
    // Assistants is on and Claude Code allowed.
    const bool assistant = assistant_;
    app_ = std::make_unique<AppProcess>(
        [assistant](const fs::path& home) {
          fs::create_directories(home / "Downloads");
          if (!assistant) return;
          auto store = home / ".local/share/com.kestrovia.desktop/store";
          fs::create_directories(store);
          Json values = {{"kestrovia_ai_enabled", true},
                         {"kestrovia_ai_clients", Json::array({{{"id", "claude-code"}, {"name", "Claude Code"}}})}};
          std::ofstream(store / "index.json") << Json{{"inline", values}, {"spilled", Json::object()}}.dump();
        },
        std::vector<std::string>{}, std::nullopt, env);
    ASSERT_TRUE(app_->wait_ready()) << app_->error();
    client_ = std::make_unique<IpcClient>(app_->socket());
    ASSERT_TRUE(client_->connected());
    if (assistant) {
      auto path = common::assistant_socket_path((app_->home() / ".local/share").string(),
                                                (app_->home() / "tmp").string(), "com.kestrovia.desktop");
      ASSERT_TRUE(path);
      socket_ = *path;
      ASSERT_TRUE(eventually([&] { return fs::exists(socket_); })) << "no assistant socket" << app_->output();
    }

    // The publishing secrets are written from Settings, which closes again before the studio opens.
    ASSERT_TRUE(call("window_open", {{"kind", "settings"}}).contains("ok"));
    Json store = {{"kestrovia_publish_secrets", secrets_}, {"kestrovia_publish_accounts", accounts_}};
    store.update(settings_);
    auto set = client_->request({{"label", "settings"},
                                 {"cmd", "store_set"},
                                 {"body", core::base64_encode(core::dump_json(store))},
                                 {"headers", {{"content-type", "application/json"}}}});
    ASSERT_TRUE(set.contains("ok")) << set.dump();
    client_->request({{"host", "close"}, {"label", "settings"}});
    ASSERT_TRUE(eventually([&] {
      // The answer is held: a loop over a part of a temporary outlives the temporary.
      Json windows = client_->request(Json{{"host", "windows"}});
      for (const auto& w : windows["ok"])
        if (w["label"] == "settings") return false;
      return true;
    }));

    fs::path captures = call("media_folder")["ok"]["path"].get<std::string>();
    std::ofstream(captures / capture_, std::ios::binary) << clip_;
    if (!telemetry_.empty()) std::ofstream(captures / (fs::path(capture_).stem().string() + ".telemetry.json")) << telemetry_;
    // A long recording beyond the bytes given is a hole of zeros: read like any other, written by nobody.
    if (clip_length_ > clip_.size()) fs::resize_file(captures / capture_, clip_length_);
    ASSERT_TRUE(call("window_open", {{"kind", "studio"}, {"query", "name=" + capture_}}).contains("ok"));
    std::optional<Json> studio;
    ASSERT_TRUE(eventually([&] {
      const Json windows = client_->request(Json{{"host", "windows"}})["ok"];
      for (const auto& w : windows)
        if (w["label"] == "studio" && w["visible"] == true) studio = w;
      return studio.has_value();
    })) << app_->output();
    x0_ = int((*studio)["x"].get<double>());
    y0_ = int((*studio)["y"].get<double>());
    width_ = int((*studio)["width"].get<double>());
    height_ = int((*studio)["height"].get<double>()) + kHeader;
    min_width_ = int((*studio)["minWidth"].get<double>());
    min_height_ = int((*studio)["minHeight"].get<double>());
    ASSERT_TRUE(client_->wait_evals("studio")) << app_->output();
  }

  Json call(const std::string& cmd, Json args = Json::object()) {
    return client_->request(Json{{"label", "home"}, {"cmd", cmd}, {"args", std::move(args)}}, 10s);
  }

  PrivateDesktop::ScreenPicture grab() { return desktop_.grab(x0_, y0_, width_, height_); }

  void shoot(const std::string& name) {
    PrivateDesktop::save_png(grab(), shots_folder() / ("publish-" + name + ".png"));
  }

  // A box the page shows that has stayed in one place over a run of pictures: the page lays itself out
  // again as lists and answers arrive, so a box is clicked only once it holds still.
  // The limit is a time on a quick machine; where reading and searching a picture takes a good part of a
  // second (a sanitizer's build), the box gets at least three runs' worth of pictures however long they take.
  std::optional<Box> settled(const std::function<std::optional<Box>(const PrivateDesktop::ScreenPicture&)>& find,
                             std::chrono::milliseconds limit = 40s) {
    constexpr int kRun = 8;
    std::optional<Box> last;
    int still = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int reads = 1;; ++reads) {
      auto now = find(grab());
      still = now && now == last ? still + 1 : 0;
      last = now;
      if (still >= kRun) return last;
      if (std::chrono::steady_clock::now() >= deadline && reads >= 3 * kRun) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  void click(const Box& box) { desktop_.click(x0_ + box.x(), y0_ + box.y()); }

  // The one job of the uploads list as the engine has it, once `test` holds for it.
  Json job_when(const std::function<bool(const Json&)>& test, std::chrono::milliseconds limit = 60s) {
    Json last;
    eventually(
        [&] {
          auto jobs = call("publish_jobs")["ok"];
          last = jobs.is_array() && jobs.size() == 1 ? jobs[0] : Json(nullptr);
          return !last.is_null() && test(last);
        },
        limit);
    return last;
  }

  // Whether an export is being written: its partial file is in the export folder.
  bool exporting() const {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(app_->home() / "Downloads", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".partial") return true;
    return false;
  }

  // The lowest solid accent button of a picture: "Publish…" before the form opens, the form's own Publish
  // once it is open (the editor's Export MP4 lies above both, and only for a recording the studio can play).
  static std::optional<Box> lowest_button(const PrivateDesktop::ScreenPicture& p) {
    auto boxes = filled_boxes(p, accent);
    if (boxes.empty()) return std::nullopt;
    return *std::max_element(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.top < b.top; });
  }

  // Clicks the stage's scroll bar low in its track, under its thumb, which scrolls the stage down by a page.
  // The stage is the left column: the library beside it is 26 % of the window wide (220 to 340 px), with
  // 12 px between them and 16 px of padding around the page.
  void page_down_stage() {
    const int page_width = width_, page_bottom = height_;
    const int library = std::clamp(page_width * 26 / 100, 220, 340);
    const int stage_right = page_width - 16 - library - 12;
    desktop_.click(x0_ + stage_right - 4, y0_ + page_bottom - 16 - 12);
  }

  // Opens the form with "Publish…" and sends it with the form's own Publish button, paging the stage down
  // with its scroll bar until that button shows when the window is too short to show the whole form.
  // `to_the_end`: the stage is first paged down as far as it goes, where Publish… is the lowest accent button
  // even when the editor's Export MP4 shows above it.
  void publish_by_pointer(bool to_the_end = false) {
    if (to_the_end) {
      auto last = grab().rgb;
      for (int turn = 0; turn < 20; ++turn) {
        page_down_stage();
        bool moved = eventually([&] { return grab().rgb != last; }, 2s);
        last = grab().rgb;
        if (!moved) break;
      }
    }
    // Below the editor's rows, Publish… may lie below the fold: the stage is paged down to it.
    std::optional<Box> opener;
    for (int turn = 0; turn < 20 && !opener; ++turn) {
      opener = settled(lowest_button, turn == 0 ? 40s : 5s);
      if (!opener) page_down_stage();
    }
    if (!opener) shoot("0-no-publish-button");
    ASSERT_TRUE(opener) << "no Publish… button";
    shoot("1-selected");
    click(*opener);
    // Publish… hides as the form opens. (The picture changing says nothing while an export's progress moves,
    // and a second press on where Publish… stood would land in the form.)
    ASSERT_TRUE(eventually([&] { return lowest_button(grab()) != opener; })) << "the form did not open";
    ASSERT_NO_FATAL_FAILURE(press_send());
  }

  // Presses the open form's Publish button, the lowest accent button, paging the stage down to it; or, with
  // `cancel`, the plain Cancel button just left of it.
  void press_send(bool cancel = false) {
    std::optional<Box> send;
    // Found where it holds still: an export's progress may change the rest of the picture all along.
    for (int turn = 0; turn < 20 && !send; ++turn) {
      send = settled(lowest_button, 5s);
      if (!send) page_down_stage();
    }
    if (!send) shoot("2-no-send-button");
    ASSERT_TRUE(send) << "the form's Publish button never came into view";
    shoot("2-form");
    send_ = *send;
    if (cancel) desktop_.click(x0_ + send->left - 30, y0_ + send->y());
    else click(*send);
  }

  // The studio at the screen's top-left corner with the given inner size, once the window has taken it.
  void resize(int width, int height) {
    client_->request(Json{{"host", "move"}, {"label", "studio"}, {"x", 0}, {"y", 0}});
    client_->request(Json{{"host", "resize"}, {"label", "studio"}, {"width", width}, {"height", height}});
    std::optional<Json> studio;
    ASSERT_TRUE(eventually([&] {
      const Json windows = client_->request(Json{{"host", "windows"}})["ok"];
      for (const auto& w : windows)
        if (w["label"] == "studio" && w["x"] == 0 && w["y"] == 0 && w["width"] == width && w["height"] == height)
          studio = w;
      return studio.has_value();
    })) << client_->request(Json{{"host", "windows"}}).dump();
    x0_ = y0_ = 0;
    width_ = width;
    height_ = height + kHeader;
  }

  PrivateDesktop desktop_;
  TempDir certs_;
  std::optional<TestCertificate> cert_;
  FakeYouTube youtube_;
  std::unique_ptr<FakeTokenServer> token_;
  fs::path opener_, opened_;
  Box send_;  // where the form's Publish button was clicked
  FakeGraphServer graph_;
  // The capture in the library: its name, its bytes, and its whole length when longer than those.
  std::string capture_ = "clip.mp4";
  std::string telemetry_;  // the capture's pointer track, when it has one
  std::string clip_ = small_mp4();
  std::uint64_t clip_length_ = 0;
  bool assistant_ = false;         // AI Assistants on, Claude Code allowed, and socket_ its socket
  std::string socket_;
  Json settings_ = Json::object();  // more of Settings' values, written with the accounts
  // The accounts as the Settings page keeps them once signed in: a YouTube channel.
  Json secrets_ = {{"credentials", {{"youtube", {{"clientId", "cid"}, {"clientSecret", "secret-value"}}}}},
                   {"refresh", {{"youtube:chan", "refresh-value"}}}};
  Json accounts_ = Json::array({{{"id", "youtube:chan"}, {"target", "youtube"}, {"name", "My channel"}}});
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<IpcClient> client_;
  int x0_ = 0, y0_ = 0, width_ = 0, height_ = 0;
  int min_width_ = 0, min_height_ = 0;  // the studio's smallest size
};

// A refused upload shows its failure, Retry sends it again, and the published video is listed with the link
// that opens it in YouTube Studio.
TEST_F(PublishPages, ARefusedUploadIsRetriedAndThePublishedVideoOpensFromTheHistory) {
  youtube_.queue_session(
      {400, R"({"error":{"message":"The request metadata is invalid.","errors":[{"reason":"invalidMetadata"}]}})", {}});
  clip_ = long_mp4();
  start();
  publish_by_pointer();
  Json failed = job_when([](const Json& j) { return j["state"] == "failed"; });
  ASSERT_EQ(failed.value("state", ""), "failed") << failed.dump() << app_->output();
  EXPECT_EQ(failed["title"], "clip");
  EXPECT_EQ(failed["errorKind"], "refused");

  // The failure is written in red under the job, beside its Retry, the lowest accent button.
  auto retry = settled([](const PrivateDesktop::ScreenPicture& p) -> std::optional<Box> {
    auto boxes = filled_boxes(p, accent);
    if (boxes.empty()) return std::nullopt;
    return *std::max_element(boxes.begin(), boxes.end(), [](auto& a, auto& b) { return a.top < b.top; });
  });
  ASSERT_TRUE(retry) << "no Retry button";
  auto failure_text = grab();
  int red = 0;
  for (int y = retry->top - 30; y <= retry->bottom + 30; ++y)
    for (int x = 0; x < failure_text.width; ++x)
      if (y >= 0 && y < failure_text.height &&
          danger(failure_text.at(x, y, 0), failure_text.at(x, y, 1), failure_text.at(x, y, 2)))
        ++red;
  EXPECT_GT(red, 50) << "no failure sentence beside Retry";
  shoot("3-failed");
  click(*retry);

  // Sent again, it uploads and ends done after YouTube's first processing poll.
  Json processing = job_when([](const Json& j) { return j["state"] == "processing" || j["state"] == "done"; });
  ASSERT_NE(processing.value("state", ""), "failed") << processing.dump();
  shoot("4-processing");
  Json done = job_when([](const Json& j) { return j["state"] == "done"; }, 90s);
  ASSERT_EQ(done.value("state", ""), "done") << done.dump() << app_->output();
  EXPECT_EQ(done["videoId"], "vid-1");
  EXPECT_TRUE(youtube_.received() == clip_) << youtube_.received().size() << " bytes arrived of " << clip_.size();
  // The form's choices reached YouTube with the video.
  bool titled = false;
  for (const auto& r : youtube_.requests())
    if (r.method == "POST" && r.path.starts_with("/upload/youtube/v3/videos") &&
        r.body.find(R"("privacyStatus":"private")") != std::string::npos &&
        r.body.find(R"("title":"clip")") != std::string::npos)
      titled = true;
  EXPECT_TRUE(titled);

  auto history = call("publish_history", {{"source", "clip.mp4"}})["ok"];
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["accountName"], "My channel");

  // The history's link is the lowest line of the page's links.
  auto link = settled([](const PrivateDesktop::ScreenPicture& p) { return lowest_link(p); });
  ASSERT_TRUE(link) << "no link in the history";
  shoot("5-published");
  click(*link);
  EXPECT_TRUE(eventually([&] { return read_text(opened_).find("\n") != std::string::npos; }, 20s)) << app_->output();
  EXPECT_EQ(read_text(opened_), "https://studio.youtube.com/video/vid-1/edit\n");
}

// Cancel stops a job that is still uploading: YouTube never gets the whole video and the job ends. The
// studio is at its smallest size, where its stage scrolls to the form's Publish button.
TEST_F(PublishPages, CancelStopsAnUploadThatIsUnderWay) {
  // Every chunk and every status query is answered "try later": the job keeps waiting for the network.
  for (int i = 0; i < 40; ++i) youtube_.queue_put({503, "", {}});
  start();
  // At the studio's smallest size the form does not fit under the viewer.
  resize(min_width_, min_height_);
  publish_by_pointer();
  Json waiting = job_when([](const Json& j) { return j["state"] == "uploading" || j["state"] == "waiting_network"; });
  ASSERT_FALSE(waiting.is_null()) << app_->output();
  // Cancel is the job's red button, below the capture's own ("Move to Trash").
  auto cancel = settled([](const PrivateDesktop::ScreenPicture& p) -> std::optional<Box> {
    auto boxes = filled_boxes(p, danger);
    if (boxes.size() < 2) return std::nullopt;
    return *std::max_element(boxes.begin(), boxes.end(), [](auto& a, auto& b) { return a.top < b.top; });
  });
  ASSERT_TRUE(cancel) << "no Cancel button";
  shoot("6-uploading");
  click(*cancel);
  // The engine removes a cancelled job on its next pass.
  EXPECT_TRUE(eventually(
      [&] {
        auto jobs = call("publish_jobs")["ok"];
        return jobs.is_array() && (jobs.empty() || jobs[0]["state"] == "cancelled");
      },
      30s))
      << app_->output();
  EXPECT_LT(youtube_.held(), clip_.size());
  shoot("7-cancelled");
}

// The window's close button while the studio prepares a recording for publishing asks first: the studio stays
// open and shows the question; Keep Open goes on preparing, and Stop and Close stops, leaves no job and no
// staged file, and closes the studio.
TEST_F(PublishPages, ClosingWhileARecordingIsPreparedAsksFirst) {
  // A long recording (a hole of zeros after its first bytes) that takes the studio a while to prepare. Should
  // the preparing end all the same, the upload is only ever told to try later.
  clip_length_ = 2ull << 30;
  for (int i = 0; i < 40; ++i) youtube_.queue_put({503, "", {}});
  start();
  publish_by_pointer();
  // While it prepares, the form's Publish button is greyed out.
  ASSERT_TRUE(eventually([&] {
    auto boxes = filled_boxes(grab(), accent);
    return std::none_of(boxes.begin(), boxes.end(), [&](const Box& b) { return b == send_; });
  })) << "the preparing did not start";

  // The window's close button is the header bar's rightmost, 23 px from the window's right edge.
  auto press_close = [&] { desktop_.click(x0_ + width_ - 23, y0_ + 21); };
  // The question's Stop and Close is the lowest red button (the capture's Move to Trash is the other).
  auto stop_button = [](const PrivateDesktop::ScreenPicture& p) -> std::optional<Box> {
    auto boxes = filled_boxes(p, danger);
    if (boxes.size() < 2) return std::nullopt;
    return *std::max_element(boxes.begin(), boxes.end(), [](auto& a, auto& b) { return a.top < b.top; });
  };
  auto studio_open = [&] {
    const Json windows = client_->request(Json{{"host", "windows"}})["ok"];
    return std::any_of(windows.begin(), windows.end(), [](const Json& w) { return w["label"] == "studio"; });
  };

  press_close();
  auto stop = settled(stop_button, 20s);
  shoot("8-close-asked");
  ASSERT_TRUE(stop) << "no question after the close button";
  ASSERT_TRUE(studio_open());
  // Keep Open lies left of Stop and Close; the question goes and the preparing goes on.
  desktop_.click(x0_ + stop->left - 50, y0_ + stop->y());
  ASSERT_TRUE(eventually([&] { return filled_boxes(grab(), danger).size() == 1; })) << "the question stayed";
  ASSERT_TRUE(studio_open());

  press_close();
  stop = settled(stop_button, 20s);
  ASSERT_TRUE(stop) << "no question after the second close";
  click(*stop);
  EXPECT_TRUE(eventually([&] { return !studio_open(); }, 60s)) << "the studio did not close";
  EXPECT_TRUE(call("publish_jobs")["ok"].empty());
  const auto staging = app_->home() / ".local/share/com.kestrovia.desktop/publish";
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::is_empty(staging, ec) || ec;
  })) << "a staged file was left behind";
  for (const auto& r : youtube_.requests()) EXPECT_FALSE(r.path.starts_with("/upload/")) << r.method << " " << r.path;
}

// The editor's export and a publishing both keep the studio open while they work: a publishing that ends
// while the export still renders leaves the studio held, so its close button still asks.
TEST_F(PublishPages, AnExportStillRenderingHoldsTheStudioOpenAfterAPublishingEnds) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  // A grey recording (nothing in it looks like a button) long enough that its export outlasts the publishing
  // on a quick machine too: ten minutes, which an idle machine exports in well over a minute.
  const auto made = certs_.path() / "grey.mp4";
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=gray:size=320x240:rate=30 -t 600 -c:v libx264 "
      "-preset ultrafast -pix_fmt yuv420p -movflags +faststart '" +
      made.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  clip_ = read_text(made);
  start();

  // The editor's Export MP4 is the highest solid accent button of a playable recording; Publish… lies below it.
  // Until the studio knows the recording plays, Publish… shows alone where the editor's rows will push it down,
  // and a busy page may still paint it there after it has moved: Export MP4 is looked for only in a picture
  // that shows the editor (its timeline), which is there for good once it shows.
  auto export_button = settled([&](const PrivateDesktop::ScreenPicture& p) -> std::optional<Box> {
    auto boxes = filled_boxes(p, accent);
    if (boxes.empty() || !find_editor(p, x0_, y0_)) return std::nullopt;
    return *std::min_element(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.top < b.top; });
  });
  if (!export_button) shoot("9-no-export");
  ASSERT_TRUE(export_button) << "no Export MP4 button";
  click(*export_button);
  // The export is under way once its file is being written in the export folder.
  ASSERT_TRUE(eventually([&] { return exporting(); })) << "the export did not start";

  publish_by_pointer();
  // Had the export ended first, the lowest accent button would be Export MP4 again, and the case says nothing.
  ASSERT_TRUE(exporting()) << "the export ended before the publishing started";
  Json job = job_when([](const Json&) { return true; });
  if (job.is_null()) shoot("9-no-job");
  ASSERT_FALSE(job.is_null()) << "the publishing did not start a job" << app_->output();
  // Publish… shows again once the publishing has let go of the studio.
  ASSERT_TRUE(settled(lowest_button)) << "the publishing did not end";

  // The close button now: the studio stays and hears that a close was asked for, as the export still runs.
  client_->take_events(0, 0ms);
  desktop_.click(x0_ + width_ - 23, y0_ + 21);
  bool asked = false, closed = false;
  eventually([&] {
    for (const auto& e : client_->take_events(1, 100ms))
      asked = asked || (e.value("event", "") == "publish://close-requested" && e.value("label", "") == "studio");
    const Json windows = client_->request(Json{{"host", "windows"}})["ok"];
    closed = std::none_of(windows.begin(), windows.end(), [](const Json& w) { return w["label"] == "studio"; });
    return asked || closed;
  });
  EXPECT_TRUE(asked);
  EXPECT_FALSE(closed) << "the studio closed while its export rendered";
}

// A Facebook Page as the only connected account, against the loopback Graph fake: what the studio publishes
// reaches the Page whole, and the history's link opens it on Facebook.
class FacebookPublishPages : public PublishPages {
 protected:
  void SetUp() override {
    PublishPages::SetUp();
    if (IsSkipped()) return;
    secrets_ = {{"credentials", {{"facebook", {{"appId", "12345"}}}}},
                {"refresh", {{"facebook:999", publish::facebook_grant_text({"user-token", "page-token", "12345"})}}}};
    accounts_ = Json::array({{{"id", "facebook:999"}, {"target", "facebook"}, {"name", "My Page"}}});
  }

  // Publishes the capture to the Page by pointer and waits for the job to end; then opens the history's link.
  void publish_and_open(const std::string& link) {
    start();
    publish_by_pointer();
    Json done = job_when([](const Json& j) { return j["state"] == "done" || j["state"] == "failed"; }, 90s);
    ASSERT_EQ(done.value("state", ""), "done") << done.dump() << app_->output();
    EXPECT_EQ(done["target"], "facebook");
    EXPECT_EQ(done["accountId"], "facebook:999");
    auto found = settled([](const PrivateDesktop::ScreenPicture& p) { return lowest_link(p); });
    ASSERT_TRUE(found) << "no link in the history";
    shoot("facebook-" + capture_);
    click(*found);
    EXPECT_TRUE(eventually([&] { return read_text(opened_).find("\n") != std::string::npos; }, 20s));
    EXPECT_EQ(read_text(opened_), link + "\n");
    // The Page token travels only in the Authorization header: it never reaches the log.
    EXPECT_EQ(app_->output().find("page-token"), std::string::npos);
  }
};

TEST_F(FacebookPublishPages, AVideoIsUploadedToThePageWithItsTitle) {
  publish_and_open("https://www.facebook.com/watch/?v=111");
  auto seen = graph_.seen();
  EXPECT_TRUE(seen.video_bytes == clip_) << seen.video_bytes.size() << " bytes arrived of " << clip_.size();
  EXPECT_EQ(seen.finish_fields["title"], "clip");
  EXPECT_EQ(seen.photos_posted, 0);
}

// A recording with a pointer track goes out as the studio shows it: exported first (a copy stays in the export
// folder), and that export is what reaches the Page, not the recording's own file.
TEST_F(FacebookPublishPages, AnEditedRecordingIsUploadedAsItsExport) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const auto made = certs_.path() / "rec.mp4";
  std::string why;
  ASSERT_TRUE(kestrovia::testing::make_recording(made, "testsrc=size=320x240:rate=30", 2, &why)) << why;
  clip_ = read_text(made);
  capture_ = "rec.mp4";
  telemetry_ = kestrovia::testing::telemetry_text({{.t_ms = 0, .x = 10, .y = 10}, {.t_ms = 400, .x = 80, .y = 60}},
                                                  160, 120, 2);
  start();
  publish_by_pointer(true);
  Json done = job_when([](const Json& j) { return j["state"] == "done" || j["state"] == "failed"; }, 180s);
  ASSERT_EQ(done.value("state", ""), "done") << done.dump() << app_->output();
  const std::string sent = graph_.seen().video_bytes;
  EXPECT_NE(sent, clip_) << "the recording's own file was sent";
  ASSERT_GT(sent.size(), 8u);
  EXPECT_EQ(sent.substr(4, 4), "ftyp");
  std::string exported;
  for (const auto& entry : fs::directory_iterator(app_->home() / "Downloads"))
    if (entry.path().extension() == ".mp4") exported = read_text(entry.path());
  EXPECT_EQ(exported, sent) << "the upload is not the export left in the export folder";
}

TEST_F(FacebookPublishPages, APictureIsPostedToThePageAsAPhoto) {
  // A grey picture: nothing in it looks like the studio's buttons.
  PrivateDesktop::ScreenPicture grey{64, 48, std::vector<std::uint8_t>(64 * 48 * 3, 0x80)};
  const auto png = certs_.path() / "shot.png";
  ASSERT_TRUE(PrivateDesktop::save_png(grey, png));
  capture_ = "shot.png";
  clip_ = read_text(png);
  publish_and_open("https://www.facebook.com/photo/?fbid=333");
  auto seen = graph_.seen();
  EXPECT_EQ(seen.photos_posted, 1);
  EXPECT_TRUE(seen.photo_bytes == clip_);
  EXPECT_TRUE(seen.video_bytes.empty());
}

// An assistant's call held open on a connection of its own, as kestrovia-mcp sends it: its progress lines read as
// they come, then its answer.
class HeldCall {
 public:
  HeldCall(const std::string& socket, const std::string& tool, const Json& args) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
    const std::string lines = Json{{"v", 3}, {"hello", {{"client", "claude-code"}, {"session", "publish-1"}}}}.dump() +
                              "\n" + Json{{"id", "job"}, {"tool", tool}, {"args", args}}.dump() + "\n";
    (void)::send(fd_, lines.data(), lines.size(), MSG_NOSIGNAL);
  }
  ~HeldCall() { ::close(fd_); }
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;

  // Reads on until the progress line `text` (true) or the answer (false).
  bool progress(const std::string& text, std::chrono::seconds wait = 120s) {
    const auto deadline = Clock::now() + wait;
    while (answer_.is_null()) {
      auto line = next(deadline);
      if (!line) return false;
      if (!line->contains("progress")) answer_ = *line;
      else if ((*line)["progress"] == text) return true;
    }
    return false;
  }

  // The answer: the final line, "result" or "error"; null when none came within `wait`.
  Json answer(std::chrono::seconds wait = 180s) {
    const auto deadline = Clock::now() + wait;
    while (answer_.is_null()) {
      auto line = next(deadline);
      if (!line) break;
      if (!line->contains("progress")) answer_ = *line;
    }
    return answer_;
  }

 private:
  std::optional<Json> next(Clock::time_point deadline) {
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        Json line = Json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (line.is_object() && !line.contains("ok")) return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::string buffer_;
  Json answer_ = nullptr;
};

constexpr const char* kWaiting = "Waiting for the person to press Publish";

// An assistant fills in the studio's publish form through the assistant socket: the connected channel (or
// Page) of the fixture, the capture in the library.
class AgentPublish : public PublishPages {
 protected:
  void SetUp() override {
    PublishPages::SetUp();
    assistant_ = true;
  }

  Json tool(const std::string& name, const Json& args) {
    return assistant_call(socket_, name, args, "publish-1", std::chrono::seconds(180));
  }

  std::string account() {
    Json listed = tool("list_publish_accounts", Json::object());
    EXPECT_TRUE(listed.contains("result")) << listed.dump();
    return listed["result"]["accounts"].empty() ? "" : listed["result"]["accounts"][0]["handle"].get<std::string>();
  }

  Json jobs() { return call("publish_jobs")["ok"]; }

  void press_cancel() { press_send(true); }

  void close_studio() { client_->request({{"host", "close"}, {"label", "studio"}}); }

  // What YouTube's thumbnails/set received, once its one call came (empty when none did).
  std::string sent_thumbnail() {
    EXPECT_TRUE(eventually([&] { return youtube_.count("POST", "/upload/youtube/v3/thumbnails/set") == 1; }, 120s))
        << jobs().dump() << app_->output();
    for (const auto& r : youtube_.requests())
      if (r.path.starts_with("/upload/youtube/v3/thumbnails/set")) return r.body;
    return {};
  }

  std::pair<std::string, std::string> noise_thumbnail(int width, int height);

  // A JPEG of at most YouTube's 2 MB.
  static void expect_jpeg_under_limit(const std::string& sent) {
    ASSERT_GT(sent.size(), 3u);
    EXPECT_EQ(sent.substr(0, 3), "\xff\xd8\xff") << "the thumbnail is not a JPEG";
    EXPECT_LE(sent.size(), 2u * 1024 * 1024) << "the thumbnail is over YouTube's 2 MB";
  }

  // A grey PNG of the given width in the person's Pictures folder: its path.
  std::string picture(const std::string& name, int width) {
    const auto path = app_->home() / "Pictures" / name;
    fs::create_directories(path.parent_path());
    PrivateDesktop::ScreenPicture grey{width, 360, std::vector<std::uint8_t>(std::size_t(width) * 360 * 3, 0x80)};
    EXPECT_TRUE(PrivateDesktop::save_png(grey, path));
    return path.string();
  }
};

// The form opens filled in with a line saying so; nothing goes before the person presses Publish, then the
// assistant hears the handle publish_status follows and what was sent, which is what reached YouTube.
TEST_F(AgentPublish, TheFilledInFormIsSentWhenThePersonPressesPublish) {
  start();
  const std::string handle = account();
  const std::string thumbnail = picture("thumb.png", 800);
  HeldCall publish(socket_, "publish_recording",
                   {{"id", "clip.mp4"},
                    {"account", handle},
                    {"details", {{"title", "Fresh bread"}, {"description", "Baked this morning"}, {"visibility", "unlisted"}}},
                    {"thumbnail_image", {{"file", thumbnail}}}});
  ASSERT_TRUE(publish.progress(kWaiting)) << publish.answer(1s).dump() << app_->output();
  EXPECT_TRUE(jobs().empty()) << "sent before the person pressed Publish";
  ASSERT_NO_FATAL_FAILURE(press_send());
  Json answer = publish.answer();
  ASSERT_TRUE(answer.contains("result")) << answer.dump() << app_->output();
  const Json& result = answer["result"];
  EXPECT_EQ(result["published"], true);
  EXPECT_EQ(result["id"], "clip.mp4");
  EXPECT_EQ(result["account"], handle);
  EXPECT_EQ(result["details"]["title"], "Fresh bread");
  EXPECT_EQ(result["details"]["description"], "Baked this morning");
  EXPECT_EQ(result["details"]["visibility"], "unlisted");
  EXPECT_FALSE(result.contains("publish_at"));

  Json status = tool("publish_status", {{"handle", result["handle"]}, {"id", "clip.mp4"}});
  ASSERT_TRUE(status.contains("result")) << status.dump();
  EXPECT_EQ(status["result"]["account"], handle);
  EXPECT_EQ(status["result"]["visibility_asked"], "unlisted");

  Json done = job_when([](const Json& j) { return j["state"] == "done"; }, 90s);
  ASSERT_EQ(done.value("state", ""), "done") << done.dump() << app_->output();
  EXPECT_EQ(done["id"], result["handle"]);
  bool sent = false;
  for (const auto& r : youtube_.requests())
    if (r.method == "POST" && r.path.starts_with("/upload/youtube/v3/videos") &&
        r.body.find(R"("privacyStatus":"unlisted")") != std::string::npos &&
        r.body.find(R"("title":"Fresh bread")") != std::string::npos &&
        r.body.find(R"("description":"Baked this morning")") != std::string::npos)
      sent = true;
  EXPECT_TRUE(sent) << "YouTube did not get the details the assistant filled in";
  // The picture the assistant named became the video's thumbnail, as it is.
  ASSERT_TRUE(eventually([&] { return youtube_.count("POST", "/upload/youtube/v3/thumbnails/set") == 1; }, 30s));
  for (const auto& r : youtube_.requests())
    if (r.path.starts_with("/upload/youtube/v3/thumbnails/set")) EXPECT_TRUE(r.body == read_text(thumbnail));
}

// Cancel, and closing the studio, answer published false, and nothing is sent; a refusal opens nothing.
TEST_F(AgentPublish, CancelOrClosingTheStudioPublishesNothing) {
  start();
  const std::string handle = account();
  {
    HeldCall publish(socket_, "publish_recording", {{"id", "clip.mp4"}, {"account", handle}});
    ASSERT_TRUE(publish.progress(kWaiting)) << publish.answer(1s).dump() << app_->output();
    ASSERT_NO_FATAL_FAILURE(press_cancel());
    Json answer = publish.answer();
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_EQ(answer["result"], (Json{{"account", handle}, {"id", "clip.mp4"}, {"published", false}}));
  }
  {
    HeldCall publish(socket_, "publish_recording", {{"id", "clip.mp4"}, {"account", handle}});
    ASSERT_TRUE(publish.progress(kWaiting)) << publish.answer(1s).dump() << app_->output();
    close_studio();
    Json answer = publish.answer();
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_EQ(answer["result"]["published"], false);
  }
  EXPECT_TRUE(jobs().empty()) << jobs().dump();
  for (const auto& r : youtube_.requests()) EXPECT_FALSE(r.path.starts_with("/upload/")) << r.path;
  // A refused publish is answered before anything opens: the studio stays closed.
  Json refused = tool("publish_recording", {{"id", "clip.mp4"}, {"account", handle}, {"details", {{"visibility", "secret"}}}});
  EXPECT_EQ(refused["error"]["message"], "That detail takes one of the choices list_publish_accounts gives for it.");
  Json narrow = tool("publish_recording",
                     {{"id", "clip.mp4"}, {"account", handle}, {"thumbnail_image", {{"file", picture("small.png", 320)}}}});
  EXPECT_EQ(narrow["error"]["message"], "Thumbnails must be at least 640 pixels wide.") << narrow.dump();
  // With the studio closed, a publish opens it on the recording with the form filled in.
  HeldCall reopened(socket_, "publish_recording", {{"id", "clip.mp4"}, {"account", handle}});
  ASSERT_TRUE(reopened.progress(kWaiting)) << reopened.answer(1s).dump() << app_->output();
  close_studio();
  EXPECT_EQ(reopened.answer().value("result", Json())["published"], false);
  EXPECT_TRUE(jobs().empty()) << jobs().dump();
  for (const auto& w : client_->request(Json{{"host", "windows"}})["ok"]) EXPECT_NE(w["label"], "studio");
}

// With Settings letting assistants publish up to unlisted, the studio presses Publish itself for an unlisted
// video; a public one waits for the person.
TEST_F(AgentPublish, SettingsLetTheStudioPublishUpToTheHighestVisibility) {
  settings_ = {{"kestrovia_ai_publish_without_asking", true}, {"kestrovia_ai_publish_highest", "unlisted"}};
  start();
  const std::string handle = account();
  Json itself = tool("publish_recording", {{"id", "clip.mp4"}, {"account", handle}, {"details", {{"visibility", "unlisted"}}}});
  ASSERT_TRUE(itself.contains("result")) << itself.dump() << app_->output();
  EXPECT_EQ(itself["result"]["published"], true);
  EXPECT_EQ(itself["result"]["details"]["visibility"], "unlisted");
  ASSERT_EQ(jobs().size(), 1u);

  HeldCall asking(socket_, "publish_recording",
                  {{"id", "clip.mp4"}, {"account", handle}, {"details", {{"visibility", "public"}}}});
  ASSERT_TRUE(asking.progress(kWaiting)) << asking.answer(1s).dump() << app_->output();
  EXPECT_EQ(jobs().size(), 1u) << "published above the highest visibility without asking";
  ASSERT_NO_FATAL_FAILURE(press_send());
  Json answer = asking.answer();
  ASSERT_TRUE(answer.contains("result")) << answer.dump() << app_->output();
  EXPECT_EQ(answer["result"]["published"], true);
  EXPECT_EQ(answer["result"]["details"]["visibility"], "public");
  EXPECT_EQ(jobs().size(), 2u);
}

// The frame an assistant names by its time becomes the thumbnail as the studio draws it: the edit's backdrop around
// the picture of that time, at the canvas's size, as a PNG. A time past the recording's end is refused, and
// nothing opens.
TEST_F(AgentPublish, TheFrameAtTheGivenTimeIsTheThumbnailAsTheEditDrawsIt) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  // Red for its first second, blue for its second, green for its third.
  const auto made = certs_.path() / "rec.mp4";
  std::string why;
  ASSERT_TRUE(kestrovia::testing::make_recording(
      made,
      "'color=c=red:size=640x480:rate=30:duration=1[a];color=c=blue:size=640x480:rate=30:duration=1[b];"
      "color=c=lime:size=640x480:rate=30:duration=1[c];[a][b][c]concat=n=3:v=1:a=0'",
      3, &why))
      << why;
  clip_ = read_text(made);
  capture_ = "rec.mp4";
  settings_ = {{"kestrovia_ai_publish_without_asking", true}, {"kestrovia_ai_publish_highest", "unlisted"}};
  start();
  const std::string handle = account();

  close_studio();
  auto studio_open = [&] {
    for (const auto& w : client_->request(Json{{"host", "windows"}})["ok"])
      if (w["label"] == "studio") return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return !studio_open(); }));
  Json past = tool("publish_recording", {{"id", capture_}, {"account", handle}, {"thumbnail_at_ms", 3500}});
  EXPECT_EQ(past["error"]["message"],
            "The thumbnail is set with thumbnail_at_ms (a frame's time in ms, 0 or more) or thumbnail_image (a "
            "picture file), not both, for an account that takes one; leave both out for YouTube's own pick.")
      << past.dump();
  EXPECT_FALSE(studio_open()) << "a refused publish opened the studio";

  Json edited =
      tool("edit_recording", {{"id", capture_}, {"style", {{"backdrop_color", "#ffffff"}, {"padding", 120}}}});
  ASSERT_TRUE(edited.contains("result")) << edited.dump();
  Json answer = tool(
      "publish_recording",
      {{"id", capture_}, {"account", handle}, {"details", {{"visibility", "unlisted"}}}, {"thumbnail_at_ms", 1500}});
  ASSERT_TRUE(answer.contains("result")) << answer.dump() << app_->output();
  EXPECT_EQ(answer["result"]["published"], true);
  const std::string sent = sent_thumbnail();
  ASSERT_GT(sent.size(), 8u);
  ASSERT_EQ(sent.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << "the thumbnail is not a PNG";
  const auto file = certs_.path() / "thumbnail.png";
  std::ofstream(file, std::ios::binary) << sent;
  auto png = read_png(file);
  ASSERT_TRUE(png) << "the thumbnail PNG cannot be read";
  // The canvas of a recording with no shape of its own is the recording's size.
  EXPECT_EQ(png->width, 640);
  EXPECT_EQ(png->height, 480);
  if (png->width != 640 || png->height != 480) return;
  auto is = [](std::array<int, 3> c, int r, int g, int b) {
    return std::abs(c[0] - r) < 40 && std::abs(c[1] - g) < 40 && std::abs(c[2] - b) < 40;
  };
  EXPECT_TRUE(is(png->at(320, 240), 0, 0, 255)) << "the middle is not the blue of 1.5 s";
  EXPECT_TRUE(is(png->at(3, 3), 255, 255, 255) && is(png->at(636, 476), 255, 255, 255)) << "no backdrop around it";
  int other = 0;
  for (int y = 0; y < png->height; ++y)
    for (int x = 0; x < png->width; ++x) other += is(png->at(x, y), 255, 0, 0) || is(png->at(x, y), 0, 255, 0);
  EXPECT_EQ(other, 0) << "pixels of another time's frame";
}

// A frame whose PNG is over YouTube's 2 MB (a full HD picture of colour noise) goes as a JPEG within the limit, at
// the recording's size.
// A noise frame of `width` × `height` as the thumbnail: what YouTube received, and the picture's size as ffprobe
// reads it.
std::pair<std::string, std::string> AgentPublish::noise_thumbnail(int width, int height) {
  const auto made = certs_.path() / "noise.mp4";
  std::string why;
  const std::string source = "\"nullsrc=s=" + std::to_string(width) + "x" + std::to_string(height) +
                             ":r=30,geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'\"";
  if (!kestrovia::testing::make_recording(made, source, 0.1, &why, "-preset ultrafast")) {
    ADD_FAILURE() << why;
    return {};
  }
  clip_ = read_text(made);
  capture_ = "noise.mp4";
  settings_ = {{"kestrovia_ai_publish_without_asking", true}, {"kestrovia_ai_publish_highest", "unlisted"}};
  start();
  Json answer = tool(
      "publish_recording",
      {{"id", capture_}, {"account", account()}, {"details", {{"visibility", "unlisted"}}}, {"thumbnail_at_ms", 0}});
  if (!answer.contains("result")) {
    ADD_FAILURE() << answer.dump() << app_->output();
    return {};
  }
  const std::string sent = sent_thumbnail();
  const auto file = certs_.path() / "thumbnail.jpg";
  std::ofstream(file, std::ios::binary) << sent;
  auto [read, size] = run("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + file.string() + "'");
  EXPECT_TRUE(read);
  return {sent, size};
}

TEST_F(AgentPublish, AFrameTooBigAsAPngIsTheThumbnailAsAJpeg) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const auto [sent, size] = noise_thumbnail(1920, 1080);
  ASSERT_NO_FATAL_FAILURE(expect_jpeg_under_limit(sent));
  EXPECT_EQ(size, "1920,1080\n");
}

// A larger frame of fine detail is over 2 MB as a JPEG of the usual quality: it goes at a lower quality or
// smaller, its shape kept.
TEST_F(AgentPublish, AFrameTooBigAsAJpegGoesUnderTheLimit) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const auto [sent, size] = noise_thumbnail(2560, 1440);
  ASSERT_NO_FATAL_FAILURE(expect_jpeg_under_limit(sent));
  int width = 0, height = 0;
  ASSERT_EQ(std::sscanf(size.c_str(), "%d,%d", &width, &height), 2) << size;
  EXPECT_GE(width, 1280) << "smaller than it needed to be";
  EXPECT_NEAR(double(width) / height, 16.0 / 9, 0.01);
}

// The same on a Facebook Page, for a screenshot: the caption filled in and posted when the person presses
// Publish; a second publish cancelled posts nothing more.
class AgentPublishPhoto : public AgentPublish {
 protected:
  void SetUp() override {
    AgentPublish::SetUp();
    if (IsSkipped()) return;
    secrets_ = {{"credentials", {{"facebook", {{"appId", "12345"}}}}},
                {"refresh", {{"facebook:999", publish::facebook_grant_text({"user-token", "page-token", "12345"})}}}};
    accounts_ = Json::array({{{"id", "facebook:999"}, {"target", "facebook"}, {"name", "My Page"}}});
    PrivateDesktop::ScreenPicture grey{64, 48, std::vector<std::uint8_t>(64 * 48 * 3, 0x80)};
    const auto png = certs_.path() / "shot.png";
    ASSERT_TRUE(PrivateDesktop::save_png(grey, png));
    capture_ = "shot.png";
    clip_ = read_text(png);
  }
};

TEST_F(AgentPublishPhoto, TheCaptionIsPostedWhenThePersonPressesPublishAndNothingWhenCancelled) {
  start();
  const std::string handle = account();
  {
    HeldCall publish(socket_, "publish_screenshot", {{"id", "shot.png"}, {"account", handle}, {"caption", "Fresh bread today"}});
    ASSERT_TRUE(publish.progress(kWaiting)) << publish.answer(1s).dump() << app_->output();
    EXPECT_TRUE(jobs().empty());
    ASSERT_NO_FATAL_FAILURE(press_send());
    Json answer = publish.answer();
    ASSERT_TRUE(answer.contains("result")) << answer.dump() << app_->output();
    EXPECT_EQ(answer["result"]["published"], true);
    EXPECT_EQ(answer["result"]["caption"], "Fresh bread today");
    EXPECT_FALSE(answer["result"].contains("publish_at"));
    Json done = job_when([](const Json& j) { return j["state"] == "done"; }, 90s);
    ASSERT_EQ(done.value("state", ""), "done") << done.dump() << app_->output();
    EXPECT_EQ(graph_.seen().photos_posted, 1);
    EXPECT_EQ(graph_.seen().photo_caption, "Fresh bread today");
  }
  {
    HeldCall publish(socket_, "publish_screenshot", {{"id", "shot.png"}, {"account", handle}, {"caption", "Again"}});
    ASSERT_TRUE(publish.progress(kWaiting)) << publish.answer(1s).dump() << app_->output();
    ASSERT_NO_FATAL_FAILURE(press_cancel());
    Json answer = publish.answer();
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_EQ(answer["result"]["published"], false);
  }
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_EQ(graph_.seen().photos_posted, 1);
}

// The menu-bar panel at its own size shows the job that is uploading on a line of its own above its actions,
// all of which still show; the line goes when the job stops uploading, and a click on it opens the studio at
// its uploads.
TEST(TrayPanel, ShowsTheRunningUploadAboveAllItsActions) {
  PrivateDesktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no private X server: " << desktop.error();
  auto env = desktop.env();
  // A scripted upload that holds after its first 40 of 100 bytes.
  env.push_back(R"(KESTROVIA_PUBLISH_SCRIPTED={"chunk":40,"holdAt":40})");
  AppProcess app([](const fs::path&) {}, std::vector<std::string>{}, std::nullopt, env);
  ASSERT_TRUE(app.wait_ready()) << app.error();
  IpcClient client(app.socket());
  ASSERT_TRUE(client.connected());
  auto call = [&](const std::string& cmd, Json args) {
    return client.request(Json{{"label", "home"}, {"cmd", cmd}, {"args", std::move(args)}}, 10s);
  };
  auto record = [&](const std::string& label) -> std::optional<Json> {
    const Json windows = client.request(Json{{"host", "windows"}})["ok"];
    for (const auto& w : windows)
      if (w["label"] == label && w["visible"] == true) return w;
    return std::nullopt;
  };
  ASSERT_TRUE(call("window_open", {{"kind", "tray"}}).contains("ok"));
  ASSERT_TRUE(eventually([&] { return record("tray").has_value(); })) << app.output();
  ASSERT_TRUE(client.wait_evals("tray")) << app.output();
  const Json tray = *record("tray");
  const int x0 = int(tray["x"].get<double>()), y0 = int(tray["y"].get<double>());
  const int width = int(tray["width"].get<double>()), height = int(tray["height"].get<double>());

  // The panel's lines of text from top to bottom (runs of rows holding text pixels inside the card), each
  // marked whether its text is the accent colour; once the picture holds still.
  struct Line {
    int top, bottom;
    bool accented;
  };
  auto lines_now = [&] {
    std::vector<Line> lines;
    PrivateDesktop::ScreenPicture last;
    int still = 0;
    // The panel's white card fills most of it: until it shows, the picture (black while the panel is not yet
    // painted) is no panel, however still it holds.
    auto card = [](const PrivateDesktop::ScreenPicture& p) {
      std::size_t white = 0;
      for (std::size_t i = 0; i + 2 < p.rgb.size(); i += 3)
        white += p.rgb[i] > 235 && p.rgb[i + 1] > 235 && p.rgb[i + 2] > 235;
      return !p.rgb.empty() && white * 3 > p.rgb.size() / 3;  // a third of its pixels
    };
    eventually([&] {
      auto now = desktop.grab(x0, y0, width, height);
      still = card(now) && now.rgb == last.rgb ? still + 1 : 0;
      last = std::move(now);
      return still >= 8;
    });
    auto& p = last;
    // Inside the card: the card's margin, padding and the buttons' own padding left aside.
    for (int y = 14; y < p.height - 14; ++y) {
      bool dark = false, blue = false;
      for (int x = 24; x < p.width - 24; ++x) {
        const int r = p.at(x, y, 0), g = p.at(x, y, 1), b = p.at(x, y, 2);
        blue = blue || (b > 180 && r < 150 && b - r > 80);
        dark = dark || (r < 110 && g < 110 && b < 110);
      }
      if (!dark && !blue) continue;
      if (!lines.empty() && lines.back().bottom >= y - 2) {
        lines.back().bottom = y;
        lines.back().accented = lines.back().accented || blue;
      } else {
        lines.push_back({y, y, blue});
      }
    }
    PrivateDesktop::save_png(last, shots_folder() / ("tray-" + std::to_string(lines.size()) + ".png"));
    return lines;
  };
  auto accented = [](const std::vector<Line>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const Line& l) { return l.accented; });
  };

  const auto idle = lines_now();
  ASSERT_EQ(idle.size(), 9u) << "the panel's nine actions";
  EXPECT_EQ(accented(idle), 0);

  const std::string body(100, 'u');
  for (auto [mode, piece] : {std::pair{"create", body.substr(0, 60)}, std::pair{"commit", body.substr(60)}}) {
    auto staged = client.request({{"label", "studio"},
                                  {"cmd", "publish_stage"},
                                  {"body", core::base64_encode(piece)},
                                  {"headers", {{"x-id", "up"}, {"x-ext", "mp4"}, {"x-mode", mode}}}});
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
  }
  Json job = {{"id", "up"},      {"target", "youtube"}, {"accountId", "youtube:c"},      {"title", "Holiday"},
              {"request", "{}"}, {"ext", "mp4"},        {"requestedPrivacy", "private"}, {"source", "clip.mp4"}};
  ASSERT_TRUE(call("publish_start", {{"job", job}}).contains("ok"));
  ASSERT_TRUE(eventually([&] {
    auto jobs = call("publish_jobs", Json::object())["ok"];
    return jobs.size() == 1 && jobs[0]["state"] == "uploading" && jobs[0]["bytesDone"] == 40;
  })) << app.output();

  // The upload line comes first, in the accent colour, and the nine actions all still show under it.
  std::vector<Line> uploading;
  eventually([&] { return (uploading = lines_now()).size() == 10; });
  ASSERT_EQ(uploading.size(), 10u);
  EXPECT_TRUE(uploading.front().accented);
  EXPECT_EQ(accented(uploading), 1);
  EXPECT_LT(uploading.back().bottom, height - 14);

  // A click on the line opens the studio at its uploads; the panel goes.
  desktop.click(x0 + width / 2, y0 + (uploading.front().top + uploading.front().bottom) / 2);
  ASSERT_TRUE(eventually([&] { return record("studio").has_value(); })) << app.output();
  EXPECT_EQ((*record("studio"))["url"], "index.html?uploads=1");
  EXPECT_TRUE(eventually([&] { return !record("tray").has_value(); }));

  // Opened again after the job stopped uploading, the panel has no upload line.
  ASSERT_TRUE(call("publish_cancel", {{"id", "up"}}).contains("ok"));
  ASSERT_TRUE(eventually([&] {
    auto jobs = call("publish_jobs", Json::object())["ok"];
    return jobs.empty() || jobs[0]["state"] != "uploading";
  }));
  ASSERT_TRUE(call("window_open", {{"kind", "tray"}}).contains("ok"));
  ASSERT_TRUE(eventually([&] { return record("tray").has_value(); }));
  std::vector<Line> after;
  eventually([&] { return (after = lines_now()).size() == 9; });
  EXPECT_EQ(after.size(), 9u);
  EXPECT_EQ(accented(after), 0);
}

}  // namespace
}  // namespace kestrovia::testing

/*
 * A scriptable desktop that answers the screen, capture and system calls from in-memory state,
 * built from JSON or from defaults and changed by test scripting. Every asynchronous capture call
 * draws an Answer from next_answer, queued answers first and then the standing one. respond and
 * respond_stream_call turn that Answer into a task on answers_, a held task waiting for
 * release_held, or an error. snapshot builds the rendering scene and the shareable content list
 * from the same state. Streams and outputs are tracked through weak pointers, and the destructor
 * closes the gate, then the streams, then the answer thread.
 */
#include "platform/virtual/virtual_desktop.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "core/fs.h"
#include "core/json_decode.h"

namespace kestrovia::platform {

namespace {

// Rounds to the nearest pixel. Example: 100.5 points at scale 1.5 is 150.75, which gives 151.
std::int32_t to_px(double points, double scale) { return static_cast<std::int32_t>(std::lround(points * scale)); }
std::uint32_t to_px_size(double points, double scale) {
  // Negative sizes become 0; 0L matches the long that lround returns.
  return static_cast<std::uint32_t>(std::max(0L, std::lround(points * scale)));
}

core::AppError config_error(const std::string& what) { return core::AppError::invalid("virtual desktop: " + what); }

// Accepts only "#" followed by exactly six hex digits, in either case. Example: "#ff8000" gives
// 0xFF8000, which is {255, 128, 0}.
std::optional<Rgb8> parse_colour(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  unsigned value = 0;
  for (char c : text.substr(1)) {
    int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                     ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                     ? c - 'A' + 10
                                                             : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  // Each shift followed by truncation to uint8 keeps one byte: red from bits 16–23, green from
  // 8–15, blue from 0–7.
  return Rgb8{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
              static_cast<std::uint8_t>(value)};
}

core::Result<std::vector<VirtualDesktop::Application>> parse_applications(const Json& list) {
  if (!list.is_array()) return core::fail(config_error("`applications` is not a list"));
  std::vector<VirtualDesktop::Application> out;
  for (const auto& item : list) {
    core::JsonObjectReader r(item, "Application");
    VirtualDesktop::Application app;
    // The reader collects missing or mistyped fields, and ok() checks them all at once.
    app.pid = r.required<std::int32_t>("pid");
    app.name = r.required<std::string>("name");
    if (!r.ok()) return core::fail(config_error(r.error()));
    // Every application gets its pid's default icon colour unless "icon" says otherwise. A null
    // "icon" means no icon at all.
    app.icon = default_icon_colour(app.pid);
    if (auto it = item.find("icon"); it != item.end()) {
      if (it->is_null()) {
        app.icon.reset();
      } else if (auto colour = it->is_string() ? parse_colour(it->get<std::string>()) : std::nullopt) {
        app.icon = colour;
      } else {
        return core::fail(config_error("an application's `icon` is not a \"#rrggbb\" colour"));
      }
    }
    out.push_back(std::move(app));
  }
  return out;
}

// Fills `others` and `own` from the configuration's window list.
core::VoidResult parse_windows(const Json& list, const std::vector<VirtualDesktop::Application>& apps,
                               std::vector<ShareableWindow>& others, std::vector<ShareableWindow>& own) {
  if (!list.is_array()) return core::fail(config_error("`windows` is not a list"));
  // Ids must be unique across own and other windows together, because both are checked against
  // this one set.
  std::set<std::uint32_t> ids;
  for (const auto& item : list) {
    core::JsonObjectReader r(item, "Window");
    ShareableWindow w;
    w.id = r.required<std::uint32_t>("id");
    w.title = r.optional<std::string>("title");
    w.frame = {r.required<double>("x"), r.required<double>("y"), r.required<double>("width"),
               r.required<double>("height")};
    // Missing "layer" means the ordinary layer 0, and missing "onScreen" means visible.
    w.layer = r.optional<std::int32_t>("layer").value_or(0);
    w.on_screen = r.optional<bool>("onScreen").value_or(true);
    auto pid = r.optional<std::int32_t>("pid");
    bool is_own = r.optional<bool>("own").value_or(false);
    // Reader errors are checked before the duplicate and size checks, so those checks use read
    // values.
    if (!r.ok()) return core::fail(config_error(r.error()));
    if (!ids.insert(w.id).second) return core::fail(config_error(fmt::format("window id {} is used twice", w.id)));
    if (w.frame.width < 0 || w.frame.height < 0) return core::fail(config_error("a window has a negative size"));
    // Own windows skip the pid lookup; snapshot gives them the desktop's own application as owner.
    if (is_own) {
      own.push_back(std::move(w));
      continue;
    }
    if (pid) {
      // The pid must name an entry of `apps`, which from_json fills before the windows are parsed;
      // a window with no pid has no owner.
      auto app = std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.pid == *pid; });
      if (app == apps.end()) return core::fail(config_error(fmt::format("window {} names no application {}", w.id, *pid)));
      w.owner = ShareableApplication{app->pid, app->name};
    }
    others.push_back(std::move(w));
  }
  return {};
}

// Turns a good 32-bit bitmap into one of the scripted faulty forms, to exercise callers' handling
// of bad images.
void damage(Bitmap& b, VirtualDesktop::BitmapFault fault) {
  // A bitmap without data is left as it is.
  if (!b.data) return;
  switch (fault) {
    case VirtualDesktop::BitmapFault::NoData: b.data = nullptr; break;
    case VirtualDesktop::BitmapFault::Bits24: {
      // Three bytes per pixel, with each row rounded up to a multiple of kRowAlignment. Example:
      // width 5 gives 15 bytes before rounding.
      const std::size_t stride = (b.width * 3 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
      auto packed = std::make_shared<std::vector<std::uint8_t>>(stride * b.height, 0);
      for (std::uint32_t j = 0; j < b.height; ++j) {
        for (std::uint32_t i = 0; i < b.width; ++i) {
          // Keeps the first three bytes of each 4-byte source pixel and drops the fourth.
          std::copy_n(b.data->data() + j * b.bytes_per_row + i * 4, 3, packed->data() + j * stride + i * 3);
        }
      }
      b.bits_per_pixel = 24;
      b.bytes_per_row = stride;
      b.bitmap_info = 0;
      b.data = std::move(packed);
      break;
    }
    case VirtualDesktop::BitmapFault::Short: {
      // The exact byte count the pixels need: every row but the last at full stride, plus the last
      // row's pixels. Example: height 2, stride 16 and width 3 give 16 + 12 = 28, which is then
      // cut to 27. Height 0 gives 0.
      const std::size_t needed = b.height ? b.bytes_per_row * (b.height - 1) + std::size_t{b.width} * 4 : 0;
      // The buffer is copied before it is shortened, so other holders of the shared pixel data
      // keep it whole.
      auto cut = std::make_shared<std::vector<std::uint8_t>>(*b.data);
      cut->resize(needed ? needed - 1 : 0);
      b.data = std::move(cut);
      break;
    }
  }
}

}  // namespace

VirtualDesktop::VirtualDesktop() : own_pid_(static_cast<std::int32_t>(::getpid())) {
  Display main;
  main.name = "Virtual Display 1";
  displays_.push_back(main);
  pointer_ = PointF{960, 540};
  own_icon_ = default_icon_colour(own_pid_);
  // The pointer and wheel callbacks capture `this`, which is why the destructor clears the wheel
  // sink first. The permissions callback holds its own copy of the shared pointer.
  input_ = std::make_shared<VirtualInput>([this] { return pointer_location(); },
                                          [this](std::optional<PointF> where) { set_pointer(where); },
                                          [permissions = permissions_] { return permissions->listen_event_preflight(); });
  input_->set_wheel_sink(
      [this](std::int32_t points, const std::optional<WheelToWindow>& to) { return apply_wheel(points, to); });
}

VirtualDesktop::~VirtualDesktop() {
  input_->set_wheel_sink({});
  // Streams first: once the gate is shut none reaches the desktop, then their clocks stop and their
  // open files are completed. No answer may run once the desktop starts to go; completions still held
  // are let go unanswered.
  gate_->close();
  // Each stream's close stops its frame thread and completes its open files before the answer
  // thread is stopped.
  for (auto& stream : live_streams()) stream->close();
  answers_.stop();
}

core::Result<std::shared_ptr<VirtualDesktop>> VirtualDesktop::from_json(const Json& config) {
  // Built before validation; on any failure the half-filled desktop is discarded.
  auto desktop = std::make_shared<VirtualDesktop>();
  if (!config.is_object()) return core::fail(core::AppError::invalid("virtual desktop: the configuration is not an object"));
  if (auto it = config.find("displays"); it != config.end()) {
    if (!it->is_array()) return core::fail(core::AppError::invalid("virtual desktop: `displays` is not a list"));
    std::vector<Display> displays;
    // An id defaults to one past the previous display's id. Example: no ids gives 1, 2, 3, and an
    // explicit 5 followed by an absent id gives 5, 6.
    std::uint32_t next_id = 1;
    for (const auto& item : *it) {
      core::JsonObjectReader r(item, "Display");
      Display d;
      d.id = r.optional<std::uint32_t>("id").value_or(next_id);
      d.name = r.optional<std::string>("name");
      d.x = r.optional<double>("x").value_or(0);
      d.y = r.optional<double>("y").value_or(0);
      d.width = r.required<double>("width");
      d.height = r.required<double>("height");
      d.scale = r.optional<double>("scale").value_or(1.0);
      // The work area is the whole display unless "workArea" is given.
      d.work_x = d.x, d.work_y = d.y, d.work_width = d.width, d.work_height = d.height;
      if (auto wa = r.optional<Json>("workArea")) {
        core::JsonObjectReader w(*wa, "WorkArea");
        d.work_x = w.required<double>("x");
        d.work_y = w.required<double>("y");
        d.work_width = w.required<double>("width");
        d.work_height = w.required<double>("height");
        if (!w.ok()) return core::fail(core::AppError::invalid("virtual desktop: " + w.error()));
      }
      if (!r.ok()) return core::fail(core::AppError::invalid("virtual desktop: " + r.error()));
      // Checked after r.ok(), so the values compared were actually read.
      if (d.scale <= 0 || d.width <= 0 || d.height <= 0) {
        return core::fail(core::AppError::invalid("virtual desktop: a display needs a positive size and scale"));
      }
      next_id = d.id + 1;
      displays.push_back(std::move(d));
    }
    desktop->displays_ = std::move(displays);
    // With a "displays" key the pointer starts at the first display's centre, or nowhere if the
    // list is empty. Example: x 0 and width 1920 give x 960.
    desktop->pointer_.reset();
    if (!desktop->displays_.empty()) {
      const auto& first = desktop->displays_.front();
      desktop->pointer_ = PointF{first.x + first.width / 2, first.y + first.height / 2};
    }
  }
  // Applications are read before windows so that windows can name them by pid.
  if (auto it = config.find("applications"); it != config.end()) {
    auto apps = parse_applications(*it);
    if (!apps) return core::fail(apps.error());
    desktop->applications_ = std::move(*apps);
  }
  if (auto it = config.find("windows"); it != config.end()) {
    auto done = parse_windows(*it, desktop->applications_, desktop->windows_, desktop->own_windows_);
    if (!done) return core::fail(done.error());
  }
  // An explicit "pointer" overrides the display centre, and null removes the pointer.
  if (auto it = config.find("pointer"); it != config.end()) {
    if (it->is_null()) {
      desktop->pointer_.reset();
    } else {
      core::JsonObjectReader r(*it, "Pointer");
      PointF p{r.required<double>("x"), r.required<double>("y")};
      if (!r.ok()) return core::fail(core::AppError::invalid("virtual desktop: " + r.error()));
      desktop->pointer_ = p;
    }
  }
  return desktop;
}

core::Result<std::shared_ptr<VirtualDesktop>> VirtualDesktop::from_file(const std::filesystem::path& file) {
  auto text = core::read_file(file);
  if (!text) return core::fail(text.error());
  auto json = core::parse_json(*text);
  // The message names the file but carries no parser detail.
  if (!json) return core::fail(core::AppError::json(fmt::format("virtual desktop: {} is not JSON", file.string())));
  return from_json(*json);
}

core::Result<std::shared_ptr<VirtualDesktop>> VirtualDesktop::from_environment() {
  // With the variable unset or empty, the default desktop is used and no file is read.
  const char* file = std::getenv("KESTROVIA_VIRTUAL_DESKTOP");
  if (file && *file) return from_file(file);
  return std::make_shared<VirtualDesktop>();
}

void VirtualDesktop::set_displays(std::vector<Display> displays) {
  std::lock_guard lock(mutex_);
  // The pointer is not moved, even if it now lies off every display.
  displays_ = std::move(displays);
}

std::vector<VirtualDesktop::Display> VirtualDesktop::displays() const {
  std::lock_guard lock(mutex_);
  return displays_;
}

void VirtualDesktop::set_pointer(std::optional<PointF> where) {
  std::lock_guard lock(mutex_);
  pointer_ = where;
}

std::vector<std::string> VirtualDesktop::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::string VirtualDesktop::clipboard_text() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

std::vector<Monitor> VirtualDesktop::monitors() {
  std::lock_guard lock(mutex_);
  std::vector<Monitor> out;
  for (const auto& d : displays_) {
    Monitor m;
    m.id = d.id;
    m.name = d.name;
    m.scale = d.scale;
    // The origin is also multiplied by the display's own scale. Example: x 1440 at scale 2 becomes
    // 2880.
    m.x = to_px(d.x, d.scale);
    m.y = to_px(d.y, d.scale);
    m.width = to_px_size(d.width, d.scale);
    m.height = to_px_size(d.height, d.scale);
    m.work_x = to_px(d.work_x, d.scale);
    m.work_y = to_px(d.work_y, d.scale);
    m.work_width = to_px_size(d.work_width, d.scale);
    m.work_height = to_px_size(d.work_height, d.scale);
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<PointF> VirtualDesktop::pointer_location() {
  std::lock_guard lock(mutex_);
  return pointer_;
}

core::VoidResult VirtualDesktop::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return {};
}

core::VoidResult VirtualDesktop::clipboard_write_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  clipboard_ = text;
  return {};
}

// ---- scripting ----------------------------------------------------------------------------------

void VirtualDesktop::set_windows(std::vector<ShareableWindow> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

void VirtualDesktop::set_window_scroll(std::uint32_t id, double offset) {
  std::lock_guard lock(mutex_);
  // Zero erases the entry, so scrolled_ only ever holds non-zero offsets and a missing id reads as
  // 0.
  if (offset == 0) scrolled_.erase(id);
  else scrolled_[id] = offset;
}

void VirtualDesktop::set_window_content_height(std::uint32_t id, double height) {
  std::lock_guard lock(mutex_);
  // A content height bounds how far apply_wheel may scroll this window.
  content_heights_[id] = height;
}

double VirtualDesktop::window_scroll(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = scrolled_.find(id);
  return it == scrolled_.end() ? 0.0 : it->second;
}

// The target is either the named window, or the first ordinary, on-screen window in windows_ that
// contains the pointer. The result is false when there is no target.
bool VirtualDesktop::apply_wheel(std::int32_t points, const std::optional<WheelToWindow>& to) {
  std::lock_guard lock(mutex_);
  const ShareableWindow* target = nullptr;
  for (const auto& w : windows_) {
    // A named target is found by id alone; its layer and visibility are not checked.
    if (to) {
      if (w.id == to->window) {
        target = &w;
        break;
      }
      continue;
    }
    // The pointer's target: the front-most ordinary window under it.
    if (!pointer_ || w.layer != 0 || !w.on_screen) continue;
    const auto& f = w.frame;
    // Half-open bounds: a pointer on the right or bottom edge is outside the window.
    if (pointer_->x >= f.x && pointer_->x < f.x + f.width && pointer_->y >= f.y && pointer_->y < f.y + f.height) {
      target = &w;
      break;
    }
  }
  if (!target) return false;
  // The new offset is clamped between 0 and the content height minus the visible height below the
  // title bar. Example: content 1000 and frame height 300 allow at most 1000 − (300 −
  // kTitleBarHeight). Scrolling up past 0 stops at 0, and the call still answers true.
  double offset = scrolled_.contains(target->id) ? scrolled_[target->id] : 0.0;
  offset = std::max(0.0, offset + points);
  if (auto it = content_heights_.find(target->id); it != content_heights_.end()) {
    const double visible = std::max(0.0, target->frame.height - kTitleBarHeight);
    offset = std::min(offset, std::max(0.0, it->second - visible));
  }
  if (offset == 0) scrolled_.erase(target->id);
  else scrolled_[target->id] = offset;
  return true;
}

std::vector<ShareableWindow> VirtualDesktop::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

void VirtualDesktop::set_applications(std::vector<Application> applications) {
  std::lock_guard lock(mutex_);
  applications_ = std::move(applications);
}

void VirtualDesktop::set_own_pid(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  own_pid_ = pid;
}

void VirtualDesktop::set_own_icon(std::optional<Rgb8> icon) {
  std::lock_guard lock(mutex_);
  own_icon_ = icon;
}

void VirtualDesktop::set_own_windows(std::vector<ShareableWindow> windows) {
  std::lock_guard lock(mutex_);
  own_windows_ = std::move(windows);
}

void VirtualDesktop::set_own_windows_provider(std::function<std::vector<ShareableWindow>()> provider) {
  std::lock_guard lock(mutex_);
  own_provider_ = std::move(provider);
}

std::uint32_t VirtualDesktop::own_window_number(std::string_view label) {
  std::uint32_t h = 2166136261u;  // FNV-1a: the same label gets the same number in every run
  for (unsigned char c : label) h = (h ^ c) * 16777619u;
  // Sets bit 30 and keeps the hash's low 30 bits, so every number lies in 0x40000000..0x7FFFFFFF.
  return 0x40000000u | (h & 0x3FFFFFFFu);
}

void VirtualDesktop::set_answer(AsyncCall call, Answer answer) {
  std::lock_guard lock(mutex_);
  // Used for every call of this kind whenever its queue is empty.
  standing_[call] = std::move(answer);
}

void VirtualDesktop::queue_answer(AsyncCall call, Answer answer) {
  std::lock_guard lock(mutex_);
  // Queued answers are each used once, in order, before the standing answer.
  queued_[call].push_back(std::move(answer));
}

// Posts every held task with no delay, in the order it was held, and answers how many were
// released.
std::size_t VirtualDesktop::release_held() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  // Posted outside mutex_, so a task that runs at once may call back into the desktop.
  for (auto& task : held) answers_.post(std::move(task));
  return held.size();
}

std::size_t VirtualDesktop::held_count() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::size_t VirtualDesktop::call_count(AsyncCall call) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<std::pair<ContentFilter, StreamConfig>> VirtualDesktop::captures() const {
  std::lock_guard lock(mutex_);
  return captures_;
}

void VirtualDesktop::set_icon_fault(std::optional<BitmapFault> fault) {
  std::lock_guard lock(mutex_);
  icon_fault_ = fault;
}

VirtualScene VirtualDesktop::scene() { return snapshot().scene; }

// Works in two locked phases, so the own-window provider runs with no lock held. Windows and
// applications are read in the second phase.
VirtualDesktop::Snapshot VirtualDesktop::snapshot() {
  Snapshot snap;
  std::vector<ShareableWindow> own;
  std::function<std::vector<ShareableWindow>()> provider;
  std::int32_t pid = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& d : displays_) {
      snap.scene.displays.push_back({d.id, {d.x, d.y, d.width, d.height}, d.scale});
      snap.content.displays.push_back({d.id, {d.x, d.y, d.width, d.height}});
    }
    snap.scene.pointer = pointer_;
    snap.scene.scrolled = scrolled_;
    own = own_windows_;
    provider = own_provider_;
    pid = own_pid_;
  }
  // Outside the lock: the provider reads the host's windows under the host's own locks.
  if (provider) {
    // Provider windows follow the fixed own windows.
    for (auto& w : provider()) own.push_back(std::move(w));
  }
  const ShareableApplication own_app{pid, std::string(kOwnApplicationName)};
  // Every own window is owned by the desktop's own application, and any owner it had is replaced.
  for (auto& w : own) w.owner = own_app;

  std::lock_guard lock(mutex_);
  auto& windows = snap.scene.windows;
  // Own windows come first in the list, ahead of windows_.
  windows = std::move(own);
  const bool own_listed = !windows.empty();
  windows.insert(windows.end(), windows_.begin(), windows_.end());
  snap.content.windows = windows;

  auto& apps = snap.content.applications;
  auto add = [&apps](const ShareableApplication& a) {
    // Entries are deduplicated by pid and the first one wins, so the own application's name beats
    // an applications_ entry with the same pid.
    if (std::none_of(apps.begin(), apps.end(), [&](const auto& x) { return x.pid == a.pid; })) apps.push_back(a);
  };
  // Only applications with windows are seen by the capture facility as the application itself.
  if (own_listed) add(own_app);
  // Listed applications appear in the content even when they have no windows.
  for (const auto& a : applications_) add({a.pid, a.name});
  for (const auto& w : windows_) {
    // Window owners that no application entry describes are added last.
    if (w.owner) add(*w.owner);
  }
  return snap;
}

VirtualDesktop::Answer VirtualDesktop::next_answer(AsyncCall call) {
  std::lock_guard lock(mutex_);
  // Every call is counted, including those answered by a default Answer.
  ++calls_[call];
  // Indexing with [] creates an empty queue on first use.
  if (auto& queue = queued_[call]; !queue.empty()) {
    Answer a = std::move(queue.front());
    queue.erase(queue.begin());
    return a;
  }
  auto it = standing_.find(call);
  // With no queued and no standing answer, a default-constructed Answer is used.
  return it == standing_.end() ? Answer{} : it->second;
}

template <class T, class Make>
void VirtualDesktop::respond(const Answer& answer, CaptureCompletion<T> done, Make make) {
  using Kind = Answer::Kind;
  // Value and Never deliver make()'s result, posted after the delay or held for release_held.
  // Error answers the text, and Nothing answers neither value nor error. Dropped destroys the
  // completion without calling it.
  switch (answer.kind) {
    case Kind::Value:
    case Kind::Never: {
      auto deliver = [done = std::move(done), make = std::move(make)]() {
        // make runs on the answer thread at delivery, not at the call, and may fail with an error
        // string.
        std::expected<T, std::string> result = make();
        if (result) {
          done(std::move(*result), std::nullopt);
        } else {
          done(std::nullopt, std::move(result.error()));
        }
      };
      if (answer.kind == Kind::Value) {
        answers_.post(std::move(deliver), answer.delay);
      } else {
        // Held under mutex_; release_held later posts it with no delay.
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(deliver));
      }
      break;
    }
    case Kind::Error:
      answers_.post([done = std::move(done), text = answer.error] { done(std::nullopt, text); }, answer.delay);
      break;
    case Kind::Nothing:
      answers_.post([done = std::move(done)] { done(std::nullopt, std::nullopt); }, answer.delay);
      break;
    case Kind::Dropped:
      // Let go on the facility's thread once the task has run, like a handler the system discards.
      answers_.post([gone = std::move(done)] {});
      break;
  }
}

// ---- ScreenCapture ----------------------------------------------------------------------------------

std::int32_t VirtualDesktop::own_pid() {
  std::lock_guard lock(mutex_);
  return own_pid_;
}

std::map<std::uint32_t, std::string> VirtualDesktop::screen_names() {
  std::lock_guard lock(mutex_);
  std::map<std::uint32_t, std::string> names;
  for (const auto& d : displays_) {
    // Displays without a name are left out of the map.
    if (d.name) names[d.id] = *d.name;
  }
  return names;
}

void VirtualDesktop::shareable_content(CaptureCompletion<ShareableContent> done) {
  // The content is taken at the time of the call, so a delayed answer delivers this copy even if
  // the desktop has changed since.
  auto content = snapshot().content;
  respond(next_answer(AsyncCall::ShareableContent), std::move(done),
          [content = std::move(content)]() -> std::expected<ShareableContent, std::string> { return content; });
}

FilterInfo VirtualDesktop::filter_info(const ContentFilter& filter) {
  // If the filter does not match the scene, a default FilterInfo is answered.
  return scene_filter_info(snapshot().scene, filter).value_or(FilterInfo{});
}

void VirtualDesktop::capture_image(const ContentFilter& filter, const StreamConfig& config,
                                   CaptureCompletion<Bitmap> done) {
  auto scene = snapshot().scene;
  {
    std::lock_guard lock(mutex_);
    // The capture is recorded for every call, whatever its answer, before next_answer is drawn.
    captures_.emplace_back(filter, config);
  }
  auto answer = next_answer(AsyncCall::CaptureImage);
  // The fault comes from the same answer and is applied only to a bitmap that rendered.
  auto fault = answer.fault;
  respond(answer, std::move(done),
          [scene = std::move(scene), filter, config, fault]() -> std::expected<Bitmap, std::string> {
            auto bitmap = render_capture(scene, filter, config);
            if (bitmap && fault) damage(*bitmap, *fault);
            return bitmap;
          });
}

std::optional<Bitmap> VirtualDesktop::application_icon(std::int32_t pid, std::uint32_t size) {
  std::optional<Rgb8> colour;
  std::optional<BitmapFault> fault;
  {
    std::lock_guard lock(mutex_);
    // Lookup order: own pid, then an application entry, then any window owner; anything else has
    // no icon.
    if (pid == own_pid_) {
      colour = own_icon_;
    } else {
      auto it = std::find_if(applications_.begin(), applications_.end(), [&](const auto& a) { return a.pid == pid; });
      if (it != applications_.end()) {
        // An application whose icon was set to null answers no icon, even if it owns windows.
        colour = it->icon;
      } else if (std::any_of(windows_.begin(), windows_.end(), [&](const auto& w) { return w.owner && w.owner->pid == pid; })) {
        colour = default_icon_colour(pid);  // an owner that no application entry describes
      }
    }
    fault = icon_fault_;
  }
  if (!colour) return std::nullopt;
  // The size is clamped to 1..1024. Example: a size of 0 draws a 1×1 icon.
  auto icon = solid_bitmap(std::clamp<std::uint32_t>(size, 1, 1024), *colour);
  if (fault) damage(icon, *fault);
  return icon;
}

bool VirtualDesktop::application_running(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  // Running means the own pid, any application entry, or the owner of any window.
  if (pid == own_pid_) return true;
  if (std::any_of(applications_.begin(), applications_.end(), [&](const auto& a) { return a.pid == pid; })) return true;
  return std::any_of(windows_.begin(), windows_.end(), [&](const auto& w) { return w.owner && w.owner->pid == pid; });
}

// ---- streams and recording outputs -----------------------------------------------------------------

bool VirtualDesktop::can_record() {
  std::lock_guard lock(mutex_);
  return can_record_;
}

void VirtualDesktop::set_can_record(bool can) {
  std::lock_guard lock(mutex_);
  can_record_ = can;
}

void VirtualDesktop::set_stream_clock(StreamClock clock) {
  std::lock_guard lock(mutex_);
  stream_clock_ = clock;
}

void VirtualDesktop::set_capture_clock(CaptureClock clock) {
  std::lock_guard lock(mutex_);
  capture_clock_ = std::move(clock);
}

void VirtualDesktop::set_stream_end(std::optional<VirtualStream::End> end) {
  std::lock_guard lock(mutex_);
  stream_end_ = std::move(end);
}

std::optional<VirtualStream::End> VirtualDesktop::stream_end() const {
  std::lock_guard lock(mutex_);
  return stream_end_;
}

void VirtualDesktop::set_output_fault(std::optional<VirtualRecordingOutput::Fault> fault) {
  std::lock_guard lock(mutex_);
  output_fault_ = std::move(fault);
}

void VirtualDesktop::queue_output_fault(VirtualRecordingOutput::Fault fault) {
  std::lock_guard lock(mutex_);
  queued_faults_.push_back(std::move(fault));
}

void VirtualDesktop::set_refusal(OutputCall call, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  refusals_[call] = std::move(text);
}

void VirtualDesktop::queue_refusal(OutputCall call, std::string text) {
  std::lock_guard lock(mutex_);
  queued_refusals_[call].push_back(std::move(text));
}

std::optional<std::string> VirtualDesktop::next_refusal(OutputCall call) {
  std::lock_guard lock(mutex_);
  if (auto& queue = queued_refusals_[call]; !queue.empty()) {
    std::string text = std::move(queue.front());
    queue.erase(queue.begin());
    return text;
  }
  return refusals_[call];
}

void VirtualDesktop::set_recording_encoding(std::string preset, int crf) {
  std::lock_guard lock(mutex_);
  encoding_.preset = std::move(preset);
  encoding_.crf = crf;
}

void VirtualDesktop::set_capture_devices(std::shared_ptr<CaptureDevices> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

std::expected<std::optional<int>, std::string> VirtualDesktop::microphone_tone(const StreamConfig& config) {
  // Without microphone capture there is no tone. Without devices, the tone for index 0 is used.
  if (!config.captures_microphone) return std::nullopt;
  std::shared_ptr<CaptureDevices> devices;
  {
    std::lock_guard lock(mutex_);
    devices = devices_;
  }
  if (!devices) return microphone_tone_hz(0);
  const auto list = devices->devices(DeviceKind::Microphone);
  auto place = [&](const std::string& id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].unique_id == id) return i;
    }
    return std::nullopt;
  };
  if (config.microphone_id) {
    // A named microphone must be in the list; its place in the list picks the tone.
    if (auto i = place(*config.microphone_id)) return microphone_tone_hz(*i);
    return std::unexpected(fmt::format("The microphone {} is not available.", *config.microphone_id));
  }
  // An empty list is an error only when no microphone was named.
  if (list.empty()) return std::unexpected("No microphone is available.");
  if (auto id = devices->default_device(DeviceKind::Microphone)) {
    if (auto i = place(*id)) return microphone_tone_hz(*i);
  }
  // A default device that is missing from the list, or no default at all, falls back to the first
  // device.
  return microphone_tone_hz(0);
}

std::shared_ptr<CaptureStream> VirtualDesktop::create_stream(const ContentFilter& filter, const StreamConfig& config,
                                                             std::shared_ptr<StreamDelegate> delegate) {
  std::lock_guard lock(mutex_);
  // The clock mode and capture clock are taken when the stream is made; later set_stream_clock or
  // set_capture_clock calls do not reach existing streams.
  auto stream = std::make_shared<VirtualStream>(gate_, filter, config, std::move(delegate),
                                                stream_clock_ == StreamClock::Manual, capture_clock_);
  // Expired entries are pruned on each creation, so streams_ does not keep growing.
  std::erase_if(streams_, [](const auto& s) { return s.expired(); });
  streams_.push_back(stream);
  return stream;
}

std::shared_ptr<RecordingOutput> VirtualDesktop::create_recording_output(const std::filesystem::path& path,
                                                                         std::shared_ptr<StreamDelegate> delegate) {
  std::lock_guard lock(mutex_);
  std::optional<VirtualRecordingOutput::Fault> fault = output_fault_;
  // A queued fault is used once and takes precedence over the standing fault.
  if (!queued_faults_.empty()) {
    fault = std::move(queued_faults_.front());
    queued_faults_.erase(queued_faults_.begin());
  }
  auto encoding = encoding_;
  // In real time the frame clock must never wait for the encoder: a few frames of slack, then drops.
  encoding.queue_frames = stream_clock_ == StreamClock::Manual ? 0 : 8;
  auto output = std::make_shared<VirtualRecordingOutput>(path, std::move(delegate), std::move(fault), encoding);
  std::erase_if(outputs_, [](const auto& o) { return o.expired(); });
  outputs_.push_back(output);
  return output;
}

std::vector<std::shared_ptr<VirtualStream>> VirtualDesktop::live_streams() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<VirtualStream>> out;
  for (const auto& weak : streams_) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::shared_ptr<VirtualStream>> VirtualDesktop::streams() const { return live_streams(); }

std::vector<std::shared_ptr<VirtualRecordingOutput>> VirtualDesktop::recording_outputs() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<VirtualRecordingOutput>> out;
  for (const auto& weak : outputs_) {
    if (auto o = weak.lock()) out.push_back(std::move(o));
  }
  return out;
}

// Answers how many streams made at least one frame.
std::size_t VirtualDesktop::advance_streams(std::uint64_t frames) {
  std::size_t advanced = 0;
  for (auto& stream : live_streams()) {
    if (stream->advance(frames) > 0) ++advanced;
  }
  return advanced;
}

std::size_t VirtualDesktop::end_streams(const CaptureFailure& failure) {
  std::size_t ended = 0;
  for (auto& stream : live_streams()) {
    // Answers how many streams were running and ended.
    if (stream->end_by_itself(failure)) ++ended;
  }
  return ended;
}

void VirtualDesktop::respond_stream_call(AsyncCall call, CaptureDone done,
                                         std::function<std::optional<std::string>()> effect) {
  using Kind = Answer::Kind;
  const Answer answer = next_answer(call);
  // The completion goes behind whatever the effect posted (the files of a stop), as a facility reports
  // an operation complete once it is.
  auto applied = [this](std::function<std::optional<std::string>()> effect, CaptureDone done) {
    // The effect runs on the answer thread, and its result is sent to the completion by a separate
    // task posted after it.
    return [this, effect = std::move(effect), done = std::move(done)] {
      auto error = effect();
      answers_.post([done, error = std::move(error)] { done(error); });
    };
  };
  // Value and Nothing run the effect after the delay and answer with its result. Never holds both
  // until release_held. Error answers the text without running the effect. Dropped runs the effect
  // but never calls the completion.
  switch (answer.kind) {
    case Kind::Value:
    case Kind::Nothing: answers_.post(applied(std::move(effect), std::move(done)), answer.delay); break;
    case Kind::Never: {
      auto held = applied(std::move(effect), std::move(done));
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(held));
      break;
    }
    case Kind::Error:
      answers_.post([done = std::move(done), text = answer.error] { done(text); }, answer.delay);
      break;
    case Kind::Dropped:
      // The call takes effect, but its completion is let go on the facility's thread without a word.
      answers_.post([effect = std::move(effect), gone = std::move(done)] { effect(); }, answer.delay);
      break;
  }
}

Platform VirtualDesktop::bundle(const std::shared_ptr<VirtualDesktop>& self) {
  Platform platform;
  // The same desktop object serves as the screen, capture and system platform.
  platform.screen = self;
  platform.capture = self;
  platform.input = input_;
  platform.system = self;
  platform.permissions = permissions_;
  platform.appearance = appearance_;
  platform.login_item = login_item_;
  platform.sound = sound_;
  platform.notifications = notifications_;
  platform.global_shortcuts = global_shortcuts_;
  platform.screenshot_keys = screenshot_keys_;
  platform.idle_sleep = idle_sleep_;
  {
    std::lock_guard lock(mutex_);
    // Devices set through set_capture_devices win over the defaults.
    platform.devices = devices_ ? devices_ : default_devices_;
  }
  // The microphones follow the devices chosen here, on every bundle call.
  microphones_->set_devices(platform.devices);
  platform.microphones = microphones_;
  return platform;
}

}  // namespace kestrovia::platform

#include "platform/wayland/portal_input.h"

#include <cmath>
#include <cstdlib>

#include "core/log.h"
#include "core/spawn.h"
#include "platform/linux/settings_opener.h"

namespace kestrovia::platform {

namespace {

constexpr std::string_view kTarget = "kestrovia::portal";
constexpr char kRemoteDesktop[] = "org.freedesktop.portal.RemoteDesktop";
constexpr char kScreenCast[] = "org.freedesktop.portal.ScreenCast";

// Device types (bits) and the portal's persist mode that keeps the approval until the person revokes it.
constexpr std::uint32_t kPointer = 2;
constexpr std::uint32_t kMonitor = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;

// A declined dialog reads as this facility's own sentence, not the screen capture's.
std::string sentence(const std::string& portal_error) {
  return portal_error == portal::kDeclined ? std::string(kInputDeclined) : portal_error;
}

}  // namespace

struct PortalInput::Session {
  portal::OpenSession portal;
  std::vector<Stream> streams;
  portal::Bus& bus() const { return *portal.bus(); }
  const std::string& handle() const { return portal.handle(); }
};

std::shared_ptr<PortalInput> PortalInput::create(std::shared_ptr<Input> base, Bounds bounds) {
  std::shared_ptr<PortalInput> input(new PortalInput());
  input->base_ = std::move(base);
  input->bounds_ = bounds;
  return input;
}

PortalInput::~PortalInput() {
  wait_idle();
  if (asker_.joinable()) asker_.join();
  std::lock_guard lock(mutex_);
  set_session_locked(nullptr);
}

void PortalInput::set_tokens(Tokens tokens) {
  token_.set_hooks(std::move(tokens));
}

void PortalInput::set_session_locked(std::unique_ptr<Session> session) {
  has_session_ = session != nullptr;
  session_ = std::move(session);
}

bool PortalInput::running() const {
  return has_session_;
}

std::optional<std::string> PortalInput::failure() const {
  std::lock_guard lock(state_mutex_);
  return failure_;
}

bool PortalInput::approved() {
  if (has_session_) return true;
  {
    std::lock_guard lock(state_mutex_);
    if (refused_) return false;
  }
  const auto token = token_.load();
  return token && !token->empty();
}

std::expected<void, std::string> PortalInput::start() {
  std::lock_guard lock(mutex_);
  {
    std::lock_guard state(state_mutex_);
    refused_ = false;
  }
  if (session_locked(true)) return {};
  return std::unexpected(failure().value_or(std::string(kNoRemoteDesktop)));
}

void PortalInput::wait_idle() {
  std::unique_lock lock(asker_mutex_);
  asker_done_.wait(lock, [&] { return !asking_; });
}

PortalInput::Session* PortalInput::session_locked(bool ask) {
  if (session_) return session_.get();
  {
    std::lock_guard lock(state_mutex_);
    if (!ask || refused_) return nullptr;
  }
  auto opened = open_session();
  if (!opened && opened.error() == kInputDeclined) {
    // A kept approval that ended in a refused dialog no longer stands for one, in this run or the next.
    token_.forget();
  }
  std::lock_guard lock(state_mutex_);
  if (!opened) {
    // Nothing asks again until the person is asked anew: posts keep failing quietly meanwhile.
    refused_ = true;
    failure_ = opened.error();
    core::log_info(kTarget, "portal: no remote control: {}", opened.error());
    return nullptr;
  }
  failure_.reset();
  set_session_locked(std::move(*opened));
  return session_.get();
}

std::expected<std::unique_ptr<PortalInput::Session>, std::string> PortalInput::open_session() {
  auto connected = portal::session_bus();
  if (!connected) return std::unexpected(connected.error());
  auto& bus = *connected;
  const std::uint32_t version = portal::uint_property(*bus, kRemoteDesktop, "version").value_or(0);
  if (version == 0) return std::unexpected(std::string(kNoRemoteDesktop));
  if (auto types = portal::uint_property(*bus, kRemoteDesktop, "AvailableDeviceTypes"); types && !(*types & kPointer)) {
    return std::unexpected(std::string(kNoRemoteDesktop));
  }

  auto created = portal::create_session(*bus, kRemoteDesktop, "kestrovia_remote", bounds_.call);
  if (!created) return std::unexpected(sentence(created.error()));
  auto session = std::make_unique<Session>();
  session->portal = portal::OpenSession(bus, *created);
  const std::string& handle = session->handle();

  const auto token = token_.load();
  auto devices = bus->request(
      kRemoteDesktop, "SelectDevices",
      [&](const std::string& request_token) {
        portal::Options options(request_token);
        options.add("types", g_variant_new_uint32(kPointer));
        if (version >= 2) {
          options.add("persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
          if (token && !token->empty()) options.add("restore_token", g_variant_new_string(token->c_str()));
        }
        return g_variant_new("(o@a{sv})", handle.c_str(), options.end());
      },
      bounds_.dialog);
  if (!devices) return std::unexpected(sentence(devices.error()));

  // The displays join the session so that a pointer move can name a place on one of them; the approval
  // the token keeps covers them too.
  auto sources = bus->request(
      kScreenCast, "SelectSources",
      [&](const std::string& request_token) {
        portal::Options options(request_token);
        options.add("types", g_variant_new_uint32(kMonitor));
        options.add("multiple", g_variant_new_boolean(TRUE));
        return g_variant_new("(o@a{sv})", handle.c_str(), options.end());
      },
      bounds_.dialog);
  if (!sources) {
    // Without displays the wheel still works; only pointer moves need them.
    core::log_info(kTarget, "portal: the remote-control session has no displays: {}", sources.error());
    if (sources.error() == portal::kDeclined) return std::unexpected(std::string(kInputDeclined));
  }

  auto started = bus->request(
      kRemoteDesktop, "Start",
      [&](const std::string& request_token) {
        return g_variant_new("(os@a{sv})", handle.c_str(), portal::dialog_parent().c_str(),
                             portal::Options(request_token).end());
      },
      bounds_.dialog);
  if (!started) return std::unexpected(sentence(started.error()));
  std::uint32_t granted = 0;
  g_variant_lookup(started->get(), "devices", "u", &granted);
  if (!(granted & kPointer)) return std::unexpected(std::string(kInputDeclined));
  token_.keep_from(started->get());
  for (const auto& s : portal::started_streams(started->get())) {
    session->streams.push_back({s.node, double(s.x), double(s.y), double(s.width), double(s.height)});
  }
  core::log_info(kTarget, "portal: a remote-control session with {} display(s)", session->streams.size());
  return session;
}

bool PortalInput::notify_locked(Session& session, const char* method, GVariant* parameters) {
  auto answer = session.bus().call(kRemoteDesktop, method, parameters, bounds_.call);
  if (answer) return true;
  // The session ended under us (the person stopped it, the compositor went): the next event starts anew
  // with the kept approval.
  core::log_info(kTarget, "portal: {} failed: {}", method, answer.error());
  set_session_locked(nullptr);
  return false;
}

bool PortalInput::motion_locked(Session& session, PointF to) {
  for (const auto& s : session.streams) {
    if (to.x >= s.x && to.x < s.x + s.width && to.y >= s.y && to.y < s.y + s.height) {
      posted_->motion.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
      if (!notify_locked(session, "NotifyPointerMotionAbsolute",
                         g_variant_new("(o@a{sv}udd)", session.handle().c_str(), portal::Options().end(), s.node,
                                       to.x - s.x, to.y - s.y))) {
        return false;
      }
      std::lock_guard lock(state_mutex_);
      placed_ = to;
      return true;
    }
  }
  return false;
}

std::optional<PointF> PortalInput::pointer_location() {
  {
    std::lock_guard lock(state_mutex_);
    if (placed_) return placed_;
  }
  return base_ ? base_->pointer_location() : std::nullopt;
}

bool PortalInput::input_monitoring_granted() {
  return base_ && base_->input_monitoring_granted();
}

core::Result<std::unique_ptr<EventTap>> PortalInput::listen(bool keys,
                                                            std::function<void(const InputEvent&)> on_event) {
  if (!base_) return Input::listen(keys, std::move(on_event));
  return base_->listen(keys, [posted = posted_, on_event = std::move(on_event)](const InputEvent& heard) {
    const auto since = [](const std::atomic<std::int64_t>& at) {
      const std::int64_t then = at.load(std::memory_order_acquire);
      return then == 0 ? std::chrono::steady_clock::duration::max()
                       : std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(then);
    };
    InputEvent event = heard;
    const bool wheel = event.type == InputEvent::Type::ScrollWheel && since(posted->wheel) <= kEcho;
    const bool motion = event.type == InputEvent::Type::MouseMoved && since(posted->motion) <= kEcho;
    if (wheel || motion) event.user_data = kSyntheticInputMarker;
    on_event(event);
  });
}

std::optional<Modifiers> PortalInput::modifiers() {
  return base_ ? base_->modifiers() : std::nullopt;
}

bool PortalInput::send_locked(const std::function<bool(Session&)>& send) {
  // A session the person or the compositor ended fails its next event: that event goes again once, through
  // a new session that the kept approval starts without a dialog.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Session* session = session_locked(true);
    if (!session) return false;
    if (send(*session)) return true;
    if (session_) return false;  // the session runs: the event itself could not be made (no display there)
  }
  return false;
}

bool PortalInput::post_wheel(std::int32_t points, const std::optional<WheelToWindow>& to) {
  std::lock_guard lock(mutex_);
  // Marked before it is sent: the compositor may pass it on before the call returns.
  posted_->wheel.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
  return send_locked([&](Session& session) {
    std::optional<PointF> placed;
    {
      std::lock_guard state(state_mutex_);
      placed = placed_;
    }
    if (to && (!placed || placed->x != to->at.x || placed->y != to->at.y)) {
      if (!motion_locked(session, to->at)) return false;
    }
    // Positive points scroll toward the end of the content: down, as a wheel turned toward the person.
    return notify_locked(
        session, "NotifyPointerAxis",
        g_variant_new("(o@a{sv}dd)", session.handle().c_str(), portal::Options().end(), 0.0, double(points)));
  });
}

bool PortalInput::move_pointer(PointF to) {
  if (!std::isfinite(to.x) || !std::isfinite(to.y)) return false;
  std::lock_guard lock(mutex_);
  return send_locked([&](Session& session) { return motion_locked(session, to); });
}

bool PortalInput::may_synthesise(bool prompt) {
  if (approved()) return true;
  if (!prompt) return false;
  {
    std::lock_guard lock(asker_mutex_);
    if (asking_) return false;
    asking_ = true;
  }
  if (asker_.joinable()) asker_.join();
  // The dialog may stay for minutes: the caller (the main thread too) answers now, as a system prompt does.
  asker_ = std::thread([this] {
    auto started = start();
    if (!started) core::log_info(kTarget, "portal: remote control not allowed: {}", started.error());
    std::lock_guard lock(asker_mutex_);
    asking_ = false;
    asker_done_.notify_all();
  });
  return false;
}

// ---- permissions ---------------------------------------------------------------------------------------------

namespace {

// GNOME Settings' panel for an address's privacy pane; empty where it has none.
std::string gnome_panel(const std::string& address) {
  const auto mark = address.find('?');
  const std::string anchor = mark == std::string::npos ? std::string() : address.substr(mark + 1);
  if (anchor == "Privacy_Camera") return "camera";
  if (anchor == "Privacy_Microphone") return "microphone";
  return {};
}

bool is_screen_pane(const std::string& address) {
  return address.ends_with("?Privacy_ScreenCapture");
}

}  // namespace

bool PortalPermissions::screen_capture_preflight() {
  return capture_ ? capture_->approval_kept() : inner_->screen_capture_preflight();
}

bool PortalPermissions::screen_capture_request() {
  return capture_ ? capture_->ask_to_share() : inner_->screen_capture_request();
}

core::Result<bool> PortalPermissions::open_settings(const std::string& address) {
  if (capture_ && is_screen_pane(address)) {
    capture_->choose_again();
    return true;
  }
  // A settings opener the person chose wins; else GNOME's own Settings, where it is installed.
  const char* chosen = std::getenv("KESTROVIA_SETTINGS_OPENER");
  const bool opener_chosen = chosen && *chosen;
  std::string gnome_settings;
  if (!opener_chosen) {
    if (gchar* found = g_find_program_in_path("gnome-control-center")) {
      gnome_settings = found;
      g_free(found);
    }
  }
  const std::string panel = gnome_panel(address);
  if (!gnome_settings.empty() && !panel.empty()) {
    // Settings runs as long as the person keeps it open (this may be its first instance): it is started and
    // left to itself.
    core::SpawnOptions options;
    options.null_input = true;
    options.new_session = true;
    auto started = core::start_program_detached({gnome_settings, panel}, options);
    if (!started) return core::fail(started.error());
    return true;
  }
  auto opened = inner_->open_settings(address);
  if ((!opened || !*opened) && !opener_chosen && gnome_settings.empty()) {
    return core::fail(
        core::AppError::capture("could not open Settings: GNOME Settings (gnome-control-center) is not installed"));
  }
  return opened;
}

}  // namespace kestrovia::platform

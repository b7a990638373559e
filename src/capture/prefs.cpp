#include "capture/prefs.h"

#include <expected>
#include <vector>

#include "core/json_raw.h"

namespace kestrovia::capture {

namespace {

// The text does not read as the view; the answer is then false and nothing is logged.
struct Unreadable {};

template <class T>
using Read = std::expected<T, Unreadable>;

constexpr auto kUnreadable = std::unexpected(Unreadable{});

// Counts the members named `key` of the document's outermost object. The store keeps values as the
// pages wrote them, so a member may appear twice; only the view's own field given twice spoils a view,
// other members may repeat freely.
class OwnMemberCounter final : public nlohmann::json_sax<Json> {
 public:
  explicit OwnMemberCounter(std::string_view key) : key_(key) {}
  int count() const { return count_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1 && k == key_) ++count_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::string_view key_;
  int depth_ = 0;
  int count_ = 0;
};

// The exact text of the member `key` of the object `text`; none when it is absent or null. Other
// members are skipped whatever they hold.
Read<std::optional<std::string_view>> member(std::string_view text, std::string_view key) {
  auto members = core::read_raw_object(text, core::DuplicateMembers::KeepLast);
  if (!members) return kUnreadable;
  const core::RawMember* found = nullptr;
  for (const auto& m : *members) {
    if (m.key == key) found = &m;
  }
  if (!found) return std::nullopt;
  OwnMemberCounter counter(key);
  if (!Json::sax_parse(text.begin(), text.end(), &counter) || counter.count() != 1) return kUnreadable;
  if (found->value == "null") return std::nullopt;
  return found->value;
}

Read<std::optional<bool>> boolean(const std::optional<std::string_view>& value) {
  if (!value) return std::nullopt;
  if (*value == "true") return true;
  if (*value == "false") return false;
  return kUnreadable;
}

Read<std::optional<std::string>> text(const std::optional<std::string_view>& value) {
  if (!value) return std::nullopt;
  auto parsed = core::parse_json(*value);
  if (!parsed || !parsed->is_string()) return kUnreadable;
  return parsed->get<std::string>();
}

// Reads `Stored` around one view: the stored value (when present and not null) is handed to
// `read_prefs`, which fills the view from that value's text.
template <class Prefs, class F>
std::optional<services::Stored<Prefs>> read_stored(std::string_view store_text, F read_prefs) {
  auto stored = member(store_text, kCapturePrefsKey);
  if (!stored) return std::nullopt;
  services::Stored<Prefs> out;
  if (!*stored) return out;
  Read<Prefs> prefs = read_prefs(**stored);
  if (!prefs) return std::nullopt;
  out.value = std::move(*prefs);
  return out;
}

// One text field of the preferences.
template <class Prefs>
std::optional<services::Stored<Prefs>> read_text_view(std::string_view store_text, std::string_view field,
                                                      std::optional<std::string> Prefs::*slot) {
  return read_stored<Prefs>(store_text, [&](std::string_view value) -> Read<Prefs> {
    auto found = member(value, field);
    if (!found) return kUnreadable;
    auto read = text(*found);
    if (!read) return kUnreadable;
    Prefs prefs;
    prefs.*slot = std::move(*read);
    return prefs;
  });
}

template <class Prefs>
std::optional<std::string> text_field(const std::optional<services::Stored<Prefs>>& view,
                                      std::optional<std::string> Prefs::*slot) {
  if (!view || !view->value) return std::nullopt;
  return (*view->value).*slot;
}

}  // namespace

std::optional<services::Stored<camera_view::Prefs>> read_camera_view(std::string_view store_text) {
  return read_stored<camera_view::Prefs>(store_text, [](std::string_view value) -> Read<camera_view::Prefs> {
    auto camera = member(value, "camera");
    if (!camera) return kUnreadable;
    camera_view::Prefs prefs;
    if (!*camera) return prefs;
    auto on = member(**camera, "on");
    if (!on) return kUnreadable;
    auto flag = boolean(*on);
    if (!flag) return kUnreadable;
    prefs.camera = Camera{*flag};
    return prefs;
  });
}

std::optional<services::Stored<kind_view::Prefs>> read_kind_view(std::string_view store_text) {
  return read_text_view<kind_view::Prefs>(store_text, "kind", &kind_view::Prefs::kind);
}

std::optional<services::Stored<mode_view::Prefs>> read_mode_view(std::string_view store_text) {
  return read_text_view<mode_view::Prefs>(store_text, "mode", &mode_view::Prefs::mode);
}

bool capture_prefs_camera_on(const core::Result<std::string>& store_text) {
  if (!store_text) return false;
  auto view = read_camera_view(*store_text);
  return view && view->value && view->value->camera && view->value->camera->on == true;
}

bool capture_prefs_kind_is_recording(const core::Result<std::string>& store_text) {
  if (!store_text) return false;
  return text_field(read_kind_view(*store_text), &kind_view::Prefs::kind) == "recording";
}

bool capture_prefs_mode_is_camera(const core::Result<std::string>& store_text) {
  if (!store_text) return false;
  return text_field(read_mode_view(*store_text), &mode_view::Prefs::mode) == "camera";
}

core::Result<std::string> capture_prefs_text(host::App& app) {
  auto store = app.states.try_get<services::Store>();
  if (!store) return core::fail(core::AppError::invalid("the store is not open yet"));
  return services::store_get_json(*store, std::vector<std::string>{std::string(kCapturePrefsKey)});
}

}  // namespace kestrovia::capture

/*
 * Turns the bridge records into single JSON lines and back. Each encode_ function builds a Json
 * object and hands it to line_of, which writes it compactly with a trailing line feed, or gives
 * nothing when a string cannot be written. Each read_ function passes the line through
 * read_object, then pulls members with member, required_string, optional_string, read_version and
 * read_failure, and stops at the first problem with its short description. Failure kinds map to
 * wire codes and default sentences through kKinds, whose rows are indexed by the FailureKind
 * value.
 */
#include "common/wire.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/json_raw.h"

namespace kestrovia::common {

namespace {

struct KindText {
  std::string_view code;
  std::string_view text;
};

// The rows must keep the order of the FailureKind enumerators. failure_code and
// failure_default_text index this array by the enum's value, and failure_kind_from_code turns a
// row index back into a kind: NotFound is 4, so row 4 must be "not_found".
constexpr std::array<KindText, 7> kKinds = {{
    {"off",
     "AI Assistants is turned off in Kestrovia. Ask the person to turn it on in Kestrovia → Settings → AI "
     "Assistants."},
    {"consent", "The person did not allow this assistant to use Kestrovia."},
    {"busy", "Kestrovia is busy with another capture. Try again when it has finished."},
    // Both programs run on the Linux desktop, whose settings program is "Settings" (as in the desktop words
    // of the platform layer, which this layer may not include).
    {"permission",
     "Kestrovia needs a permission that the desktop has not granted. Ask the person to allow it in Settings → "
     "Privacy."},
    {"not_found", "That display or window is no longer on screen. Call list_targets again."},
    {"invalid", "Kestrovia refused those arguments."},
    {"failed", "Kestrovia could not do that."},
}};

// Indent -1 gives compact output, and non-ASCII characters are kept as they are. The strict error
// handler makes dump throw on a string that is not valid UTF-8, and the catch turns that throw
// into nothing.
std::optional<std::string> line_of(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict) + "\n";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Only one trailing line feed is removed, so readers take a line with or without it.
std::string_view without_line_feed(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// The line as one object; duplicates at any depth, text after the value and deep nesting are refused.
std::expected<Json, std::string> read_object(std::string_view line) {
  auto value = core::parse_json_strict(without_line_feed(line));
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(std::string("not an object"));
  return std::move(*value);
}

// An optional member: absent and null read alike.
const Json* member(const Json& object, const char* name) {
  // The returned pointer points into `object` and is valid only while that object lives.
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Absent or null gives no value, and a string gives its text. Any other type is an error naming
// the member: "session": 5 gives "`session` is not a string".
std::expected<std::optional<std::string>, std::string> optional_string(const Json& object, const char* name) {
  const Json* v = member(object, name);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(fmt::format("`{}` is not a string", name));
  return std::optional<std::string>{v->get<std::string>()};
}

// Like optional_string, except that absence is an error too: {"client": null} gives "missing
// `client`".
std::expected<std::string, std::string> required_string(const Json& object, const char* name) {
  const Json* v = member(object, name);
  if (!v) return std::unexpected(fmt::format("missing `{}`", name));
  if (!v->is_string()) return std::unexpected(fmt::format("`{}` is not a string", name));
  return v->get<std::string>();
}

// Accepts a whole number from 0 to 4294967295, whether the parser stored it as unsigned or as
// signed. Both -1 and 4294967296 fall through to the error.
std::expected<std::uint32_t, std::string> read_version(const Json& object) {
  const Json* v = member(object, "v");
  if (!v) return std::unexpected(std::string("missing `v`"));
  // 3.0 and 3e0 are numbers with a fraction or exponent: the reader keeps them as floating point.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0 &&
      v->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  }
  return std::unexpected(std::string("`v` is not a 32-bit unsigned integer"));
}

// An absent or null `error` means no failure; a present one must be an object with a string
// `code`. An unknown code is not refused but reads as Failed, and a missing message becomes "",
// which stands for the kind's default text.
std::expected<std::optional<Failure>, std::string> read_failure(const Json& object) {
  const Json* v = member(object, "error");
  if (!v) return std::optional<Failure>{};
  if (!v->is_object()) return std::unexpected(std::string("`error` is not an object"));
  auto code = required_string(*v, "code");
  if (!code) return std::unexpected(code.error());
  auto message = optional_string(*v, "message");
  if (!message) return std::unexpected(message.error());
  return std::optional<Failure>{Failure{failure_kind_from_code(*code), message->value_or("")}};
}

// Both members are always written; an empty message goes out as "" rather than being left out.
Json failure_json(const Failure& failure) {
  Json error = Json::object();
  error["code"] = std::string(failure_code(failure.kind));
  error["message"] = failure.message;
  return error;
}

}  // namespace

std::string_view failure_code(FailureKind kind) {
  return kKinds[static_cast<size_t>(kind)].code;
}

std::string_view failure_default_text(FailureKind kind) {
  return kKinds[static_cast<size_t>(kind)].text;
}

// Linear search with exact comparison, so "Busy" or " busy" reads as Failed, as does any code not
// in the table.
FailureKind failure_kind_from_code(std::string_view code) {
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].code == code) return static_cast<FailureKind>(i);
  }
  return FailureKind::Failed;
}

// Checks byte by byte. Reading each byte as unsigned char keeps bytes 0x80 and up outside the
// ASCII ranges, so any non-ASCII text fails. "abc-123" passes; "abc_123" and an 81-byte string do
// not.
bool valid_session(std::string_view session) {
  if (session.empty() || session.size() > 80) return false;
  for (unsigned char c : session) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The version is an argument rather than kBridgeProtocolVersion, so a caller chooses what to
// announce. Unset optional client members and an unset watch are left out of the line.
std::optional<std::string> encode_hello(const ClientInfo& client, std::uint32_t v, std::optional<bool> watch) {
  Json info = Json::object();
  info["client"] = client.client;
  if (client.session) info["session"] = *client.session;
  if (client.client_title) info["clientTitle"] = *client.client_title;
  if (client.client_version) info["clientVersion"] = *client.client_version;
  Json hello = Json::object();
  hello["v"] = v;
  hello["hello"] = std::move(info);
  if (watch) hello["watch"] = *watch;
  return line_of(hello);
}

std::optional<std::string> encode_job(std::string_view id, std::string_view tool, const Json& args) {
  Json job = Json::object();
  job["id"] = std::string(id);
  job["tool"] = std::string(tool);
  job["args"] = args;
  return line_of(job);
}

std::optional<std::string> encode_hello_reply(const HelloReply& reply) {
  Json out = Json::object();
  out["v"] = reply.v;
  out["ok"] = reply.ok;
  // `app` is always written, as "" when unset, so read_hello_reply on the other end gets an empty
  // string rather than no value.
  out["app"] = reply.app.value_or("");
  if (reply.error) out["error"] = failure_json(*reply.error);
  return line_of(out);
}

std::optional<std::string> encode_progress(std::string_view id, std::string_view text) {
  Json out = Json::object();
  out["id"] = std::string(id);
  out["progress"] = std::string(text);
  return line_of(out);
}

std::optional<std::string> encode_result(std::string_view id, const std::optional<std::string>& image,
                                         const Json& result) {
  Json out = Json::object();
  out["id"] = std::string(id);
  // The image member is always present and is null when there is none; read_reply takes that null
  // as absent.
  out["image"] = image ? Json(*image) : Json(nullptr);
  out["result"] = result;
  return line_of(out);
}

std::optional<std::string> encode_error(std::string_view id, const Failure& failure) {
  Json out = Json::object();
  out["error"] = failure_json(failure);
  out["id"] = std::string(id);
  return line_of(out);
}

std::expected<Hello, std::string> read_hello(std::string_view line) {
  auto object = read_object(line);
  if (!object) return std::unexpected(object.error());
  Hello hello;
  auto v = read_version(*object);
  if (!v) return std::unexpected(v.error());
  hello.v = *v;
  const Json* info = member(*object, "hello");
  // A missing `hello` and one of the wrong type give the same message.
  if (!info || !info->is_object()) return std::unexpected(std::string("`hello` is not an object"));
  auto client = required_string(*info, "client");
  if (!client) return std::unexpected(client.error());
  hello.hello.client = *client;
  // Each optional string member is read through a pointer to its ClientInfo field, so all three
  // share one check. The first one that is not a string ends the read.
  for (auto [name, field] :
       {std::pair{"session", &ClientInfo::session}, std::pair{"clientTitle", &ClientInfo::client_title},
        std::pair{"clientVersion", &ClientInfo::client_version}}) {
    auto text = optional_string(*info, name);
    if (!text) return std::unexpected(text.error());
    hello.hello.*field = *text;
  }
  // Without `watch`, the field keeps its default of false.
  if (const Json* watch = member(*object, "watch")) {
    if (!watch->is_boolean()) return std::unexpected(std::string("`watch` is not a boolean"));
    hello.watch = watch->get<bool>();
  }
  return hello;
}

std::expected<HelloReply, std::string> read_hello_reply(std::string_view line) {
  auto object = read_object(line);
  if (!object) return std::unexpected(object.error());
  HelloReply reply;
  auto v = read_version(*object);
  if (!v) return std::unexpected(v.error());
  reply.v = *v;
  const Json* ok = member(*object, "ok");
  if (!ok || !ok->is_boolean()) return std::unexpected(std::string("`ok` is not a boolean"));
  reply.ok = ok->get<bool>();
  auto app = optional_string(*object, "app");
  if (!app) return std::unexpected(app.error());
  reply.app = *app;
  auto error = read_failure(*object);
  if (!error) return std::unexpected(error.error());
  reply.error = *error;
  return reply;
}

std::expected<Job, std::string> read_job(std::string_view line) {
  auto object = read_object(line);
  if (!object) return std::unexpected(object.error());
  Job job;
  auto id = required_string(*object, "id");
  if (!id) return std::unexpected(id.error());
  auto tool = required_string(*object, "tool");
  if (!tool) return std::unexpected(tool.error());
  // `args` is looked up directly rather than through member. So "args": null is kept as a null
  // Json value, while a missing `args` is refused; any JSON type is accepted.
  auto it = object->find("args");
  if (it == object->end()) return std::unexpected(std::string("missing `args`"));
  job.id = *id;
  job.tool = *tool;
  job.args = *it;
  return job;
}

std::expected<Reply, std::string> read_reply(std::string_view line) {
  auto object = read_object(line);
  if (!object) return std::unexpected(object.error());
  // No form is enforced here. Progress, image, result and error are each read on their own, so a
  // line that carries several of them comes back with all of them set.
  Reply reply;
  auto id = required_string(*object, "id");
  if (!id) return std::unexpected(id.error());
  reply.id = *id;
  auto progress = optional_string(*object, "progress");
  if (!progress) return std::unexpected(progress.error());
  reply.progress = *progress;
  auto image = optional_string(*object, "image");
  if (!image) return std::unexpected(image.error());
  reply.image = *image;
  if (const Json* result = member(*object, "result")) reply.result = *result;
  auto error = read_failure(*object);
  if (!error) return std::unexpected(error.error());
  reply.error = *error;
  return reply;
}

}  // namespace kestrovia::common

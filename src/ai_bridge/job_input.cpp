/*
 * Checks and rewrites the arguments of an assistant job before it runs. Every "path" member is
 * resolved and kept out of the app's data folder and home/Library, and a save_to folder is checked
 * and replaced. Each media input a tool takes is found by JSON pointer and checked for place,
 * extension and size. It is then registered through the pick callback and rewritten from a "file"
 * member to a "picked" one.
 */
#include "ai_bridge/job_input.h"

#include <system_error>
#include <vector>

#include "ai_bridge/save_copy.h"
#include "common/text.h"

namespace kestrovia::ai_bridge {

namespace fs = std::filesystem;

namespace {

using common::Failure;
using K = common::FailureKind;

constexpr const char* kRefusedInput = "Kestrovia refused that input file.";
constexpr const char* kOutsideHome =
    "Kestrovia can only save into a folder in the person's home folder — not in Library, a hidden folder or "
    "Kestrovia's own data.";

enum class Kind { Picture, Sound };

// pointer is a JSON pointer into the job arguments, such as "/clips/2/image". kind chooses the
// extension list, the size cap and the wording.
struct Input {
  std::string pointer;
  Kind kind;
};

bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// When the path cannot be resolved, for example because it does not exist, the path as given is
// kept, so the comparison still has a folder to test.
fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  return ec ? p : r;
}

std::optional<Failure> fence_input_file(Json& value, const fs::path& home, const fs::path& data_dir) {
  if (value.is_array()) {
    for (auto& element : value) {
      if (auto f = fence_input_file(element, home, data_dir)) return f;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Keys other than "path" are walked into. A "path" value is not walked into, because it must
    // be a string.
    if (it.key() != "path") {
      if (auto f = fence_input_file(it.value(), home, data_dir)) return f;
      continue;
    }
    Failure refused{K::Invalid, kRefusedInput};
    if (!it->is_string()) return refused;
    const auto& text = it->get_ref<const std::string&>();
    // The path must be absolute and name something that exists, since canonical fails otherwise.
    if (text.empty() || text[0] != '/') return refused;
    std::error_code ec;
    auto real = fs::canonical(text, ec);
    if (ec) return refused;
    // Both sides are resolved first, so a symlink that leads into the data folder or Library is
    // refused too.
    if (inside(real, canonical_or_self(data_dir)) || inside(real, canonical_or_self(home / "Library"))) return refused;
    if (!common::valid_utf8(real.string())) return refused;
    *it = real.string();
  }
  return std::nullopt;
}

Json* at(Json& args, const std::string& pointer) {
  try {
    Json::json_pointer p(pointer);
    // A malformed pointer throws from the json_pointer constructor; that and any other exception
    // read as absent.
    if (!args.contains(p)) return nullptr;
    return &args.at(p);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::vector<Input> inputs_of(const std::string& tool, Json& args) {
  std::vector<Input> out;
  // An explicit null counts as absent, so an optional input set to null asks for no file.
  auto present = [&](const std::string& pointer) {
    Json* v = at(args, pointer);
    return v && !v->is_null();
  };
  if (tool == "edit_recording") {
    if (present("/sound")) out.push_back({"/sound", Kind::Sound});
    if (present("/watermark/logo")) out.push_back({"/watermark/logo", Kind::Picture});
    if (present("/style/image")) out.push_back({"/style/image", Kind::Picture});
  } else if (tool == "edit_screenshot") {
    if (present("/watermark/logo")) out.push_back({"/watermark/logo", Kind::Picture});
  } else if (tool == "edit_timeline") {
    for (const char* list : {"clips", "color_clips"}) {
      auto it = args.find(list);
      if (it == args.end() || !it->is_array()) continue;
      for (std::size_t i = 0; i < it->size(); ++i) {
        const auto& element = (*it)[i];
        if (element.is_object() && element.contains("image")) {
          out.push_back({"/" + std::string(list) + "/" + std::to_string(i) + "/image", Kind::Picture});
        }
      }
    }
  } else if (tool == "publish_recording") {
    if (present("/thumbnail_image")) out.push_back({"/thumbnail_image", Kind::Picture});
  } else if (tool == "annotate_recording" || tool == "annotate_screenshot") {
    auto it = args.find("add");
    if (it != args.end() && it->is_array()) {
      for (std::size_t i = 0; i < it->size(); ++i) {
        const auto& element = (*it)[i];
        // The pointer is made even when the picture member is missing; fence_input_media then
        // refuses it.
        if (element.is_object() && element.value("kind", Json()) == "picture") {
          out.push_back({"/add/" + std::to_string(i) + "/picture", Kind::Picture});
        }
      }
    }
  }
  return out;
}

std::expected<fs::path, Failure> fence_input_media(const Input& input, Json& args, const fs::path& home,
                                                   const fs::path& data_dir) {
  bool picture = input.kind == Kind::Picture;
  Json* value = at(args, input.pointer);
  // prepare_job_args writes "picked" after registering a file, so an input that already carries it
  // is refused, as is one without a string "file".
  if (!value || !value->is_object() || value->contains("picked") || !value->contains("file") ||
      !(*value)["file"].is_string()) {
    return std::unexpected(Failure{K::Invalid, ""});
  }
  // fence_home_path gives the path to use, or nothing, and nothing gets the home-folder sentence.
  auto path = fence_home_path((*value)["file"].get<std::string>(), home, data_dir);
  if (!path) {
    return std::unexpected(Failure{
        K::Invalid, picture ? "Kestrovia can only use a picture in the person's home folder — not in Library, a hidden "
                              "folder or Kestrovia's own data."
                            : "Kestrovia can only use a sound file in the person's home folder — not in Library, a "
                              "hidden folder or Kestrovia's own data."});
  }
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) {
    return std::unexpected(
        Failure{K::NotFound, picture ? "There is no picture there. Use the path of one image file, not a folder."
                                     : "There is no sound file there. Use the path of one audio file, not a folder."});
  }
  std::string name = path->filename().string();
  auto dot = name.rfind('.');
  // The extension is whatever follows the last dot, lowered in ASCII only. A name whose only dot
  // comes first, such as ".png", has no extension.
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const std::vector<std::string> kPictures = {"png", "jpg", "jpeg", "gif", "webp"};
  static const std::vector<std::string> kSounds = {"mp3", "m4a", "aac", "wav", "ogg", "oga", "opus", "flac"};
  const auto& allowed = picture ? kPictures : kSounds;
  if (name == ".." || ext.empty() || std::find(allowed.begin(), allowed.end(), ext) == allowed.end()) {
    return std::unexpected(Failure{
        K::Invalid, picture ? "That is not a picture Kestrovia takes: png, jpg, jpeg, gif or webp."
                            : "That is not a sound file Kestrovia takes: mp3, m4a, aac, wav, ogg, oga, opus or flac."});
  }
  auto size = fs::file_size(*path, ec);
  // Pictures are capped at 20,971,520 bytes (20 MiB) and sounds at 209,715,200 bytes (200 MiB). A
  // size that cannot be read is refused too.
  if (ec || size > (picture ? 20'971'520u : 209'715'200u)) {
    return std::unexpected(
        Failure{K::Invalid, picture ? "That picture is over 20 MB." : "That sound file is over 200 MB."});
  }
  return *path;
}

}  // namespace

std::optional<Failure> prepare_job_args(const std::string& tool, Json& args, const fs::path& home,
                                        const fs::path& data_dir, const PickRegister& pick) {
  // This runs first, so every "path" member anywhere in the arguments is already resolved before
  // save_to and the inputs are looked at.
  if (auto refused = fence_input_file(args, home, data_dir)) return refused;
  if (args.is_object() && args.contains("save_to")) {
    auto& save_to = args["save_to"];
    if (!save_to.is_string()) return Failure{K::Invalid, ""};
    auto folder = fence_home_path(save_to.get<std::string>(), home, data_dir);
    std::error_code ec;
    // A save_to folder that does not exist yet passes; one that exists must be a directory.
    if (!folder || (fs::exists(*folder, ec) && !fs::is_directory(*folder, ec)))
      return Failure{K::Invalid, kOutsideHome};
    if (!common::valid_utf8(folder->string())) return Failure{K::Invalid, ""};
    save_to = folder->string();
  }
  auto inputs = inputs_of(tool, args);
  // A "sound" key is refused whenever no input was found. That covers a tool outside inputs_of's
  // list, and a null sound with no other input.
  if (inputs.empty() && args.is_object() && args.contains("sound")) return Failure{K::Invalid, ""};
  std::vector<fs::path> resolved;
  for (const auto& input : inputs) {
    auto path = fence_input_media(input, args, home, data_dir);
    if (!path) return path.error();
    resolved.push_back(*path);
  }
  // Registration starts only after every input has passed, so a job refused on a later input
  // registers nothing.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto picked = pick ? pick(resolved[i]) : std::nullopt;
    // A missing pick callback, or one that gives nothing, fails the whole job.
    if (!picked) return Failure{K::Failed, ""};
    Json* value = at(args, inputs[i].pointer);
    if (!value || !value->is_object()) continue;
    // "file" gives way to "picked", which holds the bytes, name, path and token the callback
    // returned.
    value->erase("file");
    (*value)["picked"] =
        Json{{"bytes", picked->bytes}, {"name", picked->name}, {"path", picked->path}, {"token", picked->token}};
  }
  return std::nullopt;
}

}  // namespace kestrovia::ai_bridge

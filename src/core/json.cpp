#include "core/json.h"

#include <fmt/format.h>

namespace kestrovia::core {

namespace {

// Builds the value as the library's own reader does, and stops the parse at the first container
// beyond the limit. The parser itself keeps its state on the heap, so nothing recurses before this.
class DepthLimitedReader : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit DepthLimitedReader(Json& root) : Base(root, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t elements) { return enter() && Base::start_object(elements); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t elements) { return enter() && Base::start_array(elements); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return Base::parse_error(position, token, ex);
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    too_deep_ = true;
    return false;
  }

  int depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> read_json(std::string_view text) {
  Json value;
  DepthLimitedReader reader(value);
  bool done = Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (reader.too_deep()) return std::unexpected(fmt::format("nested deeper than {} levels", kMaxJsonDepth));
  if (!done || reader.is_errored()) {
    return std::unexpected(reader.error().empty() ? std::string("not a JSON document") : reader.error());
  }
  return value;
}

std::optional<Json> parse_json(std::string_view text) {
  auto value = read_json(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace kestrovia::core

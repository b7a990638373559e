#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

// The records that cross the assistant socket between kestrovia-mcp and the application: one compact JSON
// object per line. Writers put members in the order the protocol fixes; readers skip unknown members, refuse
// a member given twice, and take an optional member given as null as absent.
namespace kestrovia::common {

inline constexpr std::uint32_t kBridgeProtocolVersion = 3;
// Longest line from kestrovia-mcp to the application, its line feed included.
inline constexpr std::size_t kRequestLineLimit = 524'288;
// Longest line from the application to kestrovia-mcp, its line feed included.
inline constexpr std::size_t kAnswerLineLimit = 1'048'576;
// Longest picture text in an answer: the base64 length of 409,600 bytes.
inline constexpr std::size_t kImageTextLimit = 546'136;

enum class FailureKind { Off, Consent, Busy, Permission, NotFound, Invalid, Failed };

std::string_view failure_code(FailureKind kind);
// The sentence shown in place of an empty message.
std::string_view failure_default_text(FailureKind kind);
// Exact comparison with the codes; any other text, the empty one included, is Failed.
FailureKind failure_kind_from_code(std::string_view code);

struct Failure {
  FailureKind kind = FailureKind::Failed;
  std::string message;  // empty stands for the kind's default text
};

struct ClientInfo {
  std::string client;
  std::optional<std::string> session;
  std::optional<std::string> client_title;
  std::optional<std::string> client_version;

  bool operator==(const ClientInfo&) const = default;
};

// 1 to 80 bytes, each an ASCII letter, digit or "-".
bool valid_session(std::string_view session);

struct Hello {
  std::uint32_t v = kBridgeProtocolVersion;
  ClientInfo hello;
  bool watch = false;
};

struct HelloReply {
  std::uint32_t v = kBridgeProtocolVersion;
  bool ok = false;
  std::optional<std::string> app;
  std::optional<Failure> error;
};

struct Job {
  std::string id;
  std::string tool;
  Json args;
};

// Any answer line of a job connection; which form it is follows from the members present.
struct Reply {
  std::string id;
  std::optional<std::string> progress;
  std::optional<Json> result;
  std::optional<std::string> image;
  std::optional<Failure> error;
};

// Writers. Each answers the line with its line feed, or nothing when a text cannot be written as JSON
// (not UTF-8). `watch` unset leaves the member out.
std::optional<std::string> encode_hello(const ClientInfo& client, std::uint32_t v, std::optional<bool> watch);
std::optional<std::string> encode_job(std::string_view id, std::string_view tool, const Json& args);
std::optional<std::string> encode_hello_reply(const HelloReply& reply);
std::optional<std::string> encode_progress(std::string_view id, std::string_view text);
std::optional<std::string> encode_result(std::string_view id, const std::optional<std::string>& image,
                                         const Json& result);
std::optional<std::string> encode_error(std::string_view id, const Failure& failure);

// Readers of one line (its line feed may be there). The error is a short description for logs and tests.
std::expected<Hello, std::string> read_hello(std::string_view line);
std::expected<HelloReply, std::string> read_hello_reply(std::string_view line);
std::expected<Job, std::string> read_job(std::string_view line);
std::expected<Reply, std::string> read_reply(std::string_view line);

}  // namespace kestrovia::common

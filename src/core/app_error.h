/*
 * Defines the single error value for failures that reach a page: a kind plus a message. Factory
 * functions name each kind, Result<T> carries either a value or an AppError, and fail() turns an
 * error into the unexpected side of any Result.
 */
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/json.h"

namespace kestrovia::core {

// The application's one error type for failures that may reach a page. The order of the kinds is
// fixed: pages and logs rely on the kind texts.
enum class ErrorKind {
  // Each enumerator's value indexes kKindTexts and kKindNames in app_error.cpp. A new kind needs
  // entries in both tables at the same position.
  Io,
  Json,
  Shell,
  Permission,
  Unsupported,
  Invalid,
  Capture,
  Folder,
  Database,
  Service,
  Network,
  Cancelled,
  Verify,
  Busy,
  Download,
};

// The lowercase text sent to pages; error_kind_name gives the capitalised form used in debug().
std::string_view error_kind_text(ErrorKind kind);
std::string_view error_kind_name(ErrorKind kind);

// A default-constructed error is of kind Invalid with an empty message.
struct AppError {
  ErrorKind kind = ErrorKind::Invalid;
  std::string message;

  // The object a page receives: {"kind", "message"} in that order, nothing else.
  Json to_json() const;
  // Diagnostic form for logs: Variant("sentence").
  std::string debug() const;

  // Errors from system or generic categories keep the errno number in the message; others carry
  // only the code's message.
  static AppError io(const std::error_code& ec);
  static AppError io_errno(int err);
  static AppError io(std::string message) { return {ErrorKind::Io, std::move(message)}; }
  static AppError json(std::string message) { return {ErrorKind::Json, std::move(message)}; }
  static AppError shell(std::string message) { return {ErrorKind::Shell, std::move(message)}; }
  static AppError permission(std::string message) { return {ErrorKind::Permission, std::move(message)}; }
  static AppError unsupported(std::string message) { return {ErrorKind::Unsupported, std::move(message)}; }
  static AppError invalid(std::string message) { return {ErrorKind::Invalid, std::move(message)}; }
  static AppError capture(std::string message) { return {ErrorKind::Capture, std::move(message)}; }
  static AppError folder(std::string message) { return {ErrorKind::Folder, std::move(message)}; }
  static AppError database(std::string message) { return {ErrorKind::Database, std::move(message)}; }
  static AppError service(std::string message) { return {ErrorKind::Service, std::move(message)}; }
  static AppError network(std::string message) { return {ErrorKind::Network, std::move(message)}; }
  static AppError cancelled(std::string message) { return {ErrorKind::Cancelled, std::move(message)}; }
  static AppError verify(std::string message) { return {ErrorKind::Verify, std::move(message)}; }
  static AppError busy(std::string message) { return {ErrorKind::Busy, std::move(message)}; }
  static AppError download(std::string message) { return {ErrorKind::Download, std::move(message)}; }

  // Two errors compare equal only when both kind and message are equal.
  bool operator==(const AppError&) const = default;
};

template <class T>
using Result = std::expected<T, AppError>;

using VoidResult = Result<void>;

// The returned std::unexpected converts to any Result<T>, so `return fail(AppError::busy(...));`
// works whatever T is.
inline std::unexpected<AppError> fail(AppError error) { return std::unexpected(std::move(error)); }

}  // namespace kestrovia::core

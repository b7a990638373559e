#include "ai_bridge/identity.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <unicode/ustring.h>

#include "common/text.h"

namespace kestrovia::ai_bridge {

namespace {

// Decodes one UTF-8 character at `i`; a byte that begins no valid sequence reads as itself (U+FFFD stands
// for it) and advances one byte.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += len;
  return c;
}

bool dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The full Unicode lower-case mapping (a letter may become several, as İ does), the same in every locale:
// a client id must not depend on the language the machine runs in.
std::string lower_case(const std::string& utf8) {
  // ICU's C functions, not its C++ classes: their virtual tables and type information are data of a
  // library that the executable binds at first use. Each step is tried with a guessed size, then with
  // the size ICU asks for; invalid UTF-8 reads as U+FFFD, as UnicodeString::fromUTF8 does.
  auto run = [](auto&& step, auto& out) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = step(out.data(), static_cast<int32_t>(out.size()), err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      err = U_ZERO_ERROR;
      step(out.data(), n, err);
    }
    if (U_FAILURE(err)) return false;
    out.resize(static_cast<std::size_t>(n));
    return true;
  };
  std::u16string in(utf8.size(), u'\0');
  std::u16string lower;
  std::string out;
  const bool ok =
      run(
          [&](char16_t* d, int32_t cap, UErrorCode& e) {
            int32_t n = 0;
            u_strFromUTF8WithSub(d, cap, &n, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &e);
            return n;
          },
          in) &&
      (lower.resize(in.size()), true) &&
      run(
          [&](char16_t* d, int32_t cap, UErrorCode& e) {
            // "": the root locale, the same mapping in every language the machine runs in.
            return u_strToLower(d, cap, in.data(), static_cast<int32_t>(in.size()), "", &e);
          },
          lower) &&
      (out.resize(lower.size() * 3), true) &&
      run(
          [&](char* d, int32_t cap, UErrorCode& e) {
            int32_t n = 0;
            u_strToUTF8(d, cap, &n, lower.data(), static_cast<int32_t>(lower.size()), &e);
            return n;
          },
          out);
  return ok ? out : std::string();
}

bool begins(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

struct Row {
  std::string_view id, name, usage;
};

}  // namespace

ClientIdentity consent_client_kind(std::string_view client) {
  std::u32string kept;
  for (std::size_t i = 0; i < client.size() && kept.size() < 40;) {
    char32_t c = next_char(client, i);
    if (!dropped(c)) kept += c;
  }
  std::size_t b = 0, e = kept.size();
  while (b < e && common::unicode_white_space(kept[b])) ++b;
  while (e > b && common::unicode_white_space(kept[e - 1])) --e;
  std::string display = common::utf8_encode(kept.substr(b, e - b));
  std::string norm = lower_case(display);
  std::replace(norm.begin(), norm.end(), ' ', '-');
  std::replace(norm.begin(), norm.end(), '_', '-');

  auto pick = [&]() -> const Row* {
    static constexpr Row kClaudeCode{"claude-code", "Claude Code", "claude_code"};
    static constexpr Row kClaudeDesktop{"claude-ai", "Claude Desktop", "claude_desktop"};
    static constexpr Row kCodex{"codex-mcp-client", "Codex", "codex"};
    static constexpr Row kCursor{"cursor", "Cursor", "cursor"};
    static constexpr Row kVsCode{"vscode", "VS Code", "vscode"};
    static constexpr Row kWindsurf{"windsurf", "Windsurf", "windsurf"};
    static constexpr Row kGemini{"gemini-cli", "Gemini CLI", "gemini_cli"};
    static constexpr Row kZed{"zed", "Zed", "zed"};
    static constexpr Row kJetBrains{"jetbrains", "JetBrains IDE", "jetbrains"};
    static constexpr Row kCline{"cline", "Cline", "cline"};
    static constexpr Row kLmStudio{"lm-studio", "LM Studio", "lm_studio"};
    if (begins(norm, "claude-code")) return &kClaudeCode;
    if (norm == "claude-ai" || norm == "claude-desktop") return &kClaudeDesktop;
    if (norm == "codex" || norm == "codex-mcp-client") return &kCodex;
    if (begins(norm, "cursor")) return &kCursor;
    if (begins(norm, "vscode") || norm == "visual-studio-code") return &kVsCode;
    if (begins(norm, "windsurf")) return &kWindsurf;
    if (begins(norm, "gemini-cli")) return &kGemini;
    if (begins(norm, "zed")) return &kZed;
    for (std::string_view p :
         {"jetbrains", "intellij", "pycharm", "webstorm", "goland", "rider", "clion", "rubymine"}) {
      if (begins(norm, p)) return &kJetBrains;
    }
    if (begins(norm, "cline")) return &kCline;
    if (begins(norm, "lm-studio")) return &kLmStudio;
    return nullptr;
  };
  if (const Row* row = pick()) return {std::string(row->id), std::string(row->name), row->usage};
  return {norm.empty() ? "unknown" : norm, display.empty() ? "Unknown assistant" : display, "other"};
}

}  // namespace kestrovia::ai_bridge

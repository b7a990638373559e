#include "ai_bridge/identity.h"

#include <array>
#include <cstdint>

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

// Lower case with the full mapping for the scripts client names are written in; İ is the one letter
// whose lower case is longer.
void lower_into(char32_t c, std::u32string& out) {
  if (c >= 'A' && c <= 'Z') {
    out += c + 32;
  } else if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
    out += c + 32;
  } else if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    out += odd_upper ? (c % 2 == 1 ? c + 1 : c) : (c % 2 == 0 ? c + 1 : c);
  } else if (c == 0x130) {
    out += U'i';
    out += 0x307;
  } else if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) {
    out += c + 32;
  } else if (c >= 0x410 && c <= 0x42F) {
    out += c + 32;
  } else if (c >= 0x400 && c <= 0x40F) {
    out += c + 80;
  } else {
    out += c;
  }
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
  std::u32string display_chars = kept.substr(b, e - b);
  std::u32string lower;
  for (char32_t c : display_chars) {
    if (c == U' ' || c == U'_') {
      lower += U'-';
    } else {
      lower_into(c, lower);
    }
  }
  std::string display, norm;
  display += common::utf8_encode(display_chars);
  norm += common::utf8_encode(lower);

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

/*
 * Parses minisign public keys and signature files, then checks a message or a file against them
 * with libsodium. Both verify paths start in prepare, which starts libsodium, parses the signature
 * text and rejects a key id other than the key's before any bytes are hashed. The file signature
 * is then checked over the BLAKE2b digest or over the raw bytes, and check_global runs last; its
 * trusted comment is what both return. Each error carries a flag that tells malformed text apart
 * from a signature that fails.
 */
#include "services/minisign.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "core/base64.h"

namespace kestrovia::services {

namespace {

// Prefixes of the first and third lines; kTrusted includes its space, so the text after it is the
// comment alone.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The flag is true for malformed text and false for text that parsed but did not verify or could
// not be checked.
std::unexpected<SignatureError> undecodable(std::string message) {
  return std::unexpected(SignatureError{true, std::move(message)});
}
std::unexpected<SignatureError> unverified(std::string message) {
  return std::unexpected(SignatureError{false, std::move(message)});
}

// Splits on '\n' and drops one trailing '\r' per line; a final newline adds no empty line, so
// "a\r\nb\n" gives ["a", "b"] and empty text gives none.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The function-local static runs sodium_init once for the process; a failed start is cached and
// every later call fails too.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The fields follow the decoded signature line: 2 algorithm bytes, 8 key-id bytes, 64 signature
// bytes, then the comment and the global signature from lines three and four.
struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

std::expected<Signature, SignatureError> parse_signature(std::string_view text) {
  std::string decoded;
  // Text that does not begin with the untrusted prefix once trimmed is taken as the whole file in
  // Base64; decoded owns those bytes so text stays valid.
  if (trim(text).find(kUntrusted) != 0) {
    // Feeds carry the whole signature file in Base64.
    auto plain = core::base64_decode(trim(text));
    if (!plain) return undecodable("the signature is not valid Base64");
    decoded = std::move(*plain);
    text = decoded;
  }
  auto lines = lines_of(trim(text));
  // Only the first four lines are read; any further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return undecodable("the signature file is malformed");
  }
  auto sig = core::base64_decode(trim(lines[1]));
  // 74 = 2 + 8 + 64, matching the copies below.
  if (!sig || sig->size() != 74) return undecodable("the signature line is malformed");
  Signature out;
  // "ED" marks the prehashed form and "Ed" the legacy one; any other pair is refused as
  // undecodable.
  if (sig->compare(0, 2, "ED") == 0) {
    out.prehashed = true;
  } else if (sig->compare(0, 2, "Ed") != 0) {
    return undecodable("the signature uses an unknown algorithm");
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // The comment is kept untrimmed because check_global verifies it byte for byte.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = core::base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return undecodable("the global signature is malformed");
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

// The global signature covers the 64 signature bytes followed by the comment, so a comment edited
// after signing fails here even when the file's signature verifies.
std::expected<std::string, SignatureError> check_global(const MinisignKey& key, const Signature& sig) {
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_part += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.public_key.data()) != 0) {
    return unverified("the trusted comment's signature does not verify");
  }
  return sig.trusted_comment;
}

std::expected<Signature, SignatureError> prepare(const MinisignKey& key, std::string_view signature) {
  if (!sodium_ready()) return unverified("the signature library could not start");
  auto sig = parse_signature(signature);
  if (!sig) return std::unexpected(sig.error());
  if (sig->key_id != key.id) return unverified("the signature was made with another key");
  return sig;
}

}  // namespace

// A trimmed text starting with the untrusted prefix is a key file whose second line is the key;
// Base64 that decodes to such a file is handled the same way; anything else is taken as the key
// line itself.
std::expected<MinisignKey, SignatureError> minisign_parse_key(std::string_view text) {
  text = trim(text);
  std::string decoded;
  std::string_view key_line = text;
  if (text.starts_with(kUntrusted)) {
    auto lines = lines_of(text);
    if (lines.size() < 2) return undecodable("the public key is malformed");
    key_line = lines[1];
  } else if (auto plain = core::base64_decode(text); plain && trim(*plain).starts_with(kUntrusted)) {
    decoded = std::move(*plain);
    auto lines = lines_of(trim(decoded));
    if (lines.size() < 2) return undecodable("the public key is malformed");
    key_line = lines[1];
  }
  auto raw = core::base64_decode(trim(key_line));
  // 42 = 2 algorithm bytes + 8 key-id bytes + 32 public-key bytes; keys accept only "Ed".
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return undecodable("the public key is malformed");
  MinisignKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<std::string, SignatureError> minisign_verify(const MinisignKey& key, std::string_view message,
                                                           std::string_view signature) {
  auto sig = prepare(key, signature);
  if (!sig) return std::unexpected(sig.error());
  int rc;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  if (sig->prehashed) {
    // An unkeyed 64-byte BLAKE2b digest, the same one that the streaming path in
    // minisign_verify_file computes.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data, message.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key.public_key.data());
  } else {
    rc = crypto_sign_verify_detached(sig->signature.data(), data, message.size(), key.public_key.data());
  }
  if (rc != 0) return unverified("the signature does not verify");
  return check_global(key, *sig);
}

std::expected<std::string, SignatureError> minisign_verify_file(const MinisignKey& key,
                                                                const std::filesystem::path& file,
                                                                std::string_view signature) {
  auto sig = prepare(key, signature);
  if (!sig) return std::unexpected(sig.error());
  std::ifstream in(file, std::ios::binary);
  if (!in) return unverified(fmt::format("{} cannot be read", file.string()));
  // This path hands the whole file to minisign_verify, which parses the signature again.
  if (!sig->prehashed) {
    // The legacy form signs the whole file at once.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return unverified(fmt::format("{} cannot be read", file.string()));
    return minisign_verify(key, all, signature);
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // 64 KiB pieces keep memory flat for large files.
  std::vector<char> buffer(1 << 16);
  // The last short read sets eof and fail but gcount still holds its bytes, so they are hashed
  // before the loop ends.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<unsigned long long>(in.gcount()));
    }
  }
  // End of file is expected here; only bad() means a read failed.
  if (in.bad()) return unverified(fmt::format("{} cannot be read", file.string()));
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  if (crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key.public_key.data()) != 0) {
    return unverified("the signature does not verify");
  }
  return check_global(key, *sig);
}

}  // namespace kestrovia::services

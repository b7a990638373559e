#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// Minisign signatures: Ed25519 over the BLAKE2b-512 digest of the file ("ED"), or over the file itself
// (the legacy "Ed"), plus the global signature that binds the trusted comment to the file's signature.
namespace kestrovia::services {

struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct SignatureError {
  bool undecodable = false;  // the key or signature text is malformed, as opposed to a signature that does not verify
  std::string message;
};

// The key in any of the forms it is handed around in: the Base64 text of a whole public-key file (the
// configuration's form), the text of that file, or its key line alone.
std::expected<MinisignKey, SignatureError> minisign_parse_key(std::string_view text);

// Verifies a signature file's text (optionally itself in Base64, as update feeds carry it) for the
// file's bytes, and answers its trusted comment, which the signature binds to the file. Reads the file in
// pieces for the prehashed form.
std::expected<std::string, SignatureError> minisign_verify_file(const MinisignKey& key,
                                                                const std::filesystem::path& file,
                                                                std::string_view signature);
std::expected<std::string, SignatureError> minisign_verify(const MinisignKey& key, std::string_view message,
                                                           std::string_view signature);

}  // namespace kestrovia::services

/*
 * Builds update-test material at run time with libsodium and libarchive. TestSigner makes a fresh
 * Ed25519 key pair and a random eight-byte key id when constructed. public_key_config and sign
 * wrap that key and its signatures in minisign's text layout, Base64 encoded as the configuration
 * and feeds carry them. make_tar_gz writes a gzip-compressed pax archive in memory from a list of
 * entries, links and sparse files included, and sha256_hex gives the digest tests compare against.
 */
#include "support/update_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base64.h"

namespace kestrovia::testing {

namespace {

std::string bytes(const std::uint8_t* data, size_t n) {
  return std::string(reinterpret_cast<const char*>(data), n);
}

}  // namespace

// A negative sodium_init throws, so no signer exists without keys. The id is random, so two
// signers in one test carry different ids.
TestSigner::TestSigner() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(id_.data(), id_.size());
}

// The key line is "Ed", the 8-byte id and the 32-byte public key, Base64 encoded under an
// untrusted comment. The whole two-line file is then encoded once more, giving a single string.
std::string TestSigner::public_key_config() const {
  std::string raw = "Ed" + bytes(id_.data(), id_.size()) + bytes(public_key_.data(), public_key_.size());
  std::string file = "untrusted comment: minisign public key for tests\n" + core::base64_encode(raw) + "\n";
  return core::base64_encode(file);
}

// With prehashed, the 64-byte BLAKE2b digest is signed instead of the data and the line is tagged
// "ED". The global signature covers the 64-byte signature followed by the trusted comment, so
// changing either one breaks verification.
std::string TestSigner::sign(std::string_view data, bool prehashed, std::string trusted_comment) const {
  std::array<unsigned char, 64> sig{};
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), secret_key_.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         secret_key_.data());
  }
  std::string line =
      std::string(prehashed ? "ED" : "Ed") + bytes(id_.data(), id_.size()) + bytes(sig.data(), sig.size());
  std::string global_input = bytes(sig.data(), sig.size()) + trusted_comment;
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), secret_key_.data());
  return fmt::format("untrusted comment: signature from a test key\n{}\ntrusted comment: {}\n{}\n",
                     core::base64_encode(line), trusted_comment,
                     core::base64_encode(bytes(global.data(), global.size())));
}

std::string TestSigner::sign_base64(std::string_view data, bool prehashed) const {
  return core::base64_encode(sign(data, prehashed));
}

// Always prehashed. The trusted comment is the default one with a tab-separated field appended,
// e.g. version "2.0" ends it with "\tversion:2.0".
std::string TestSigner::sign_update(std::string_view data, std::string_view version) const {
  return core::base64_encode(
      sign(data, true, fmt::format("timestamp:1700000000\tfile:update.tar.gz\tversion:{}", version)));
}

std::string make_tar_gz(const std::vector<ArchiveItem>& items) {
  // libarchive reads the names through the thread's locale.
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  locale_t previous = utf8 ? ::uselocale(utf8) : LC_GLOBAL_LOCALE;
  // The archive is written into a fixed 8 MiB buffer. used receives the byte count the writer
  // produced, and only those bytes are returned.
  std::vector<char> buffer(8 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    archive_entry_set_perm(e, item.mode);
    switch (item.type) {
      case ArchiveItem::Type::File:
        archive_entry_set_filetype(e, AE_IFREG);
        // The declared size is the larger of content and sparse_length. For example, 10 bytes of
        // content with sparse_length 1 MiB declares 1 MiB.
        archive_entry_set_size(
            e, static_cast<la_int64_t>(std::max<std::uint64_t>(item.content.size(), item.sparse_length)));
        if (item.sparse_length > item.content.size()) {
          // One map entry covers only the content at offset 0, so all the rest is a hole.
          archive_entry_sparse_add_entry(e, 0, static_cast<la_int64_t>(item.content.size()));
        }
        break;
      case ArchiveItem::Type::Folder: archive_entry_set_filetype(e, AE_IFDIR); break;
      case ArchiveItem::Type::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, item.content.c_str());
        break;
      case ArchiveItem::Type::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, item.content.c_str());
        break;
    }
    archive_write_header(a, e);
    if (item.type == ArchiveItem::Type::File) {
      archive_write_data(a, item.content.data(), item.content.size());
      // The hole is handed over as zeros; the writer leaves it out of the archive.
      const std::string zeros(64 << 10, '\0');
      // Zeros go in 64 KiB chunks, the last one shortened. With 10 bytes of content and
      // sparse_length 100000, this writes 65536 and then 34454 zero bytes.
      for (std::uint64_t at = item.content.size(); at < item.sparse_length; at += zeros.size()) {
        archive_write_data(a, zeros.data(), std::min<std::uint64_t>(zeros.size(), item.sparse_length - at));
      }
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  if (utf8) {
    ::uselocale(previous);
    ::freelocale(utf8);
  }
  return std::string(buffer.data(), used);
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace kestrovia::testing

#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What update tests make at test time: a throwaway minisign key pair with signatures by it, and archives
// (tar.gz) with any entries, hostile ones included.
namespace kestrovia::testing {

class TestSigner {
 public:
  TestSigner();

  // The configuration's form: the Base64 text of the public-key file.
  std::string public_key_config() const;
  // The text of a signature file. `prehashed` picks "ED" (BLAKE2b-512 prehash) over the legacy "Ed".
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string trusted_comment = "timestamp:1700000000\tfile:update.tar.gz") const;
  // The same in Base64, as update feeds carry it.
  std::string sign_base64(std::string_view data, bool prehashed = true) const;
  // An update archive's signature as a feed carries it, its trusted comment naming the version it is for.
  std::string sign_update(std::string_view data, std::string_view version) const;

 private:
  std::array<std::uint8_t, 8> id_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

struct ArchiveItem {
  enum class Type { File, Folder, Symlink, Hardlink };
  std::string name;
  std::string content;  // a file's bytes, or a link's target
  Type type = Type::File;
  unsigned mode = 0644;
  // A file's full length when it is longer than its content: a sparse file, the content then a hole.
  std::uint64_t sparse_length = 0;
};

// Names are written as UTF-8 (a pax archive, as `tar` writes one), whatever the test's locale.
std::string make_tar_gz(const std::vector<ArchiveItem>& items);

// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::string_view data);

}  // namespace kestrovia::testing

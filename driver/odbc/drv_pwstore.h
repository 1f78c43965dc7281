// drv_pwstore.h: the per-user store of data-source passwords.
//
// A data source's password never goes into ODBC.INI. It is kept in one file
// per user, encrypted with AES-256-GCM under a key of 32 random bytes in a
// key file of its own (both mode 0600, in a folder of mode 0700):
//
//   folder:   $VELDR_DSN_STORE when set, else $XDG_CONFIG_HOME/veldr, else
//             ~/.config/veldr
//   dsn.key         the 32 key bytes
//   dsn-passwords   "VLDRPWS1" | nonce (12 bytes) | ciphertext | tag (16 bytes)
//
// The plaintext is a list of entries, each a name and a password with a
// 16-bit little-endian length in front: the data-source name (1 to 255
// bytes, unique without regard to letter case) and its password (1 to 256
// bytes). The file is read whole and checked before use: a wrong key, a
// failed tag or a malformed entry list refuse the whole store with a clear
// reason, and nothing is written over a store that cannot be read. Updates
// are made under an exclusive lock of the key file and replace the store
// file in one rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace odbc {

inline constexpr std::size_t PWS_KEY_SIZE = 32;
inline constexpr std::size_t PWS_NAME_MAX = 255;
inline constexpr std::size_t PWS_PASSWORD_MAX = 256;
inline constexpr std::size_t PWS_FILE_MAX = 1 << 20;  // a larger store file is refused

struct PwsEntry {
  std::string name;
  std::string password;
};

// A list of entries whose passwords are wiped when it goes.
struct PwsEntries {
  PwsEntries() = default;
  PwsEntries(const PwsEntries&) = delete;
  PwsEntries& operator=(const PwsEntries&) = delete;
  ~PwsEntries();
  std::vector<PwsEntry> list;
};

// The folder of the key file and the store ("" when no home folder is known).
std::string PWS_Folder();

// The stored password of `dsn` into *password (*found tells whether there is
// one). 0, or -1 when the store cannot be read (*error says why).
int PWS_Get(const std::string& dsn, std::string* password, bool* found, std::string* error);
// Stores `password` for `dsn`; an empty password erases the entry. The key
// file is made when there is none yet. 0 or -1.
int PWS_Put(const std::string& dsn, const std::string& password, std::string* error);
// Moves the entry of `from` to `to` (replacing what `to` had); nothing to move
// is no failure. 0 or -1.
int PWS_Rename(const std::string& from, const std::string& to, std::string* error);

// ---- The file format (for the store itself, its tests and its fuzz target) ----------------------

// Checks the entry list and reads it into *entries. 0, or -1 with *error.
int PWS_ParseEntries(const unsigned char* data, std::size_t size, PwsEntries* entries,
                     std::string* error);
void PWS_SerializeEntries(const PwsEntries& entries, std::vector<unsigned char>* out);

// Decrypts and checks a whole store file. 0, or -1 with *error.
int PWS_DecodeStore(const unsigned char* data, std::size_t size,
                    const unsigned char (&key)[PWS_KEY_SIZE], PwsEntries* entries,
                    std::string* error);
// Encrypts the entries under a fresh nonce. 0, or -1 when the cipher failed.
int PWS_EncodeStore(const PwsEntries& entries, const unsigned char (&key)[PWS_KEY_SIZE],
                    std::vector<unsigned char>* out);

}  // namespace odbc

// drv_pwstore.cpp: the per-user encrypted store of data-source passwords
// (format and rules in drv_pwstore.h).
#include "odbc/drv_pwstore.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace odbc {
namespace {

// Keeps data-source passwords in one AES-256-GCM file, with its random key in a second file of the
// same folder. A change goes through updateStore, which locks the key file, decrypts and parses
// the entries, lets a callback edit them, then encrypts the result and renames a new file over the
// old. PWS_Get follows the same path as far as the lookup but takes no lock, relying on that
// rename to show it either the old or the new store. The encode and decode functions work on
// memory alone and must agree on the layout: magic, nonce, ciphertext, tag.
constexpr char kMagic[] = "VLDRPWS1";
// Leaves out the terminating NUL of kMagic, which is not written to the file.
constexpr std::size_t kMagicSize = 8;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr char kKeyFile[] = "dsn.key";
constexpr char kStoreFile[] = "dsn-passwords";
// Lies in the same folder as the store, because rename cannot replace a file across file systems.
constexpr char kTempFile[] = "dsn-passwords.new";

// OPENSSL_cleanse is used because a plain memset before the buffer is dropped may be optimized
// away. It must run before clear(), while size() still covers the secret.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void wipe(std::vector<unsigned char>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

// Holds the raw key for one operation and erases it on every return path through the destructor.
struct KeyBytes {
  unsigned char bytes[PWS_KEY_SIZE] = {};
  ~KeyBytes() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Closes its descriptor on scope exit; -1 means nothing to close. For the key file this close also
// ends the flock. Copying an Fd would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Returns -1 whatever the arguments, so callers can write "return fail(...)". A null `error` just
// drops the text.
int fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return -1;
}

// Reads errno, so it must be called before any cleanup call that could change it.
std::string sysText(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Case is ignored, so "Sales" and "SALES" are one data source. The size test also separates names
// that differ only after an embedded NUL, where strcasecmp would stop.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Reads the whole of an open regular file of at most `limit` bytes.
int readAll(int fd, const std::string& path, std::size_t limit, std::vector<unsigned char>* out,
            std::string* error) {
  struct stat st {};
  // The checks use the open descriptor, not the path, so they apply to the very file that is read
  // afterwards.
  if (::fstat(fd, &st) != 0) return fail(error, sysText("cannot examine", path));
  if (!S_ISREG(st.st_mode)) return fail(error, path + " is not a regular file");
  // Checked before the resize, so an oversized file never causes a large allocation.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(error, path + " is too large");
  out->resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out->size()) {
    const ssize_t n = ::read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(error, sysText("cannot read", path));
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// A single write may take only part of the data, so the loop goes on from `done`; a call
// interrupted by a signal is repeated.
int writeAll(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The key file must be the user's own, readable by nobody else, and hold
// exactly the key.
int checkKeyFile(int fd, const std::string& path, bool allowEmpty, bool* empty,
                 std::string* error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(error, sysText("cannot examine", path));
  if (!S_ISREG(st.st_mode)) return fail(error, path + " is not a regular file");
  if (st.st_uid != ::geteuid()) return fail(error, path + " belongs to another user");
  // Any permission bit for group or others is refused: 0600 & 077 is 0 and passes, 0640 & 077 is
  // 040 and fails.
  if ((st.st_mode & 077) != 0) return fail(error, path + " is readable by other users");
  *empty = st.st_size == 0;
  // updateStore allows an empty file, since its own open may just have created it; PWS_Get does
  // not. `*empty` is set only once the type, owner and mode checks have passed.
  if (*empty && allowEmpty) return 0;
  if (st.st_size != static_cast<off_t>(PWS_KEY_SIZE))
    return fail(error, path + " does not hold a key of 32 bytes");
  return 0;
}

int readKey(int fd, const std::string& path, KeyBytes* key, std::string* error) {
  std::vector<unsigned char> bytes;
  if (readAll(fd, path, PWS_KEY_SIZE, &bytes, error) != 0) return -1;
  // Repeats the size test of checkKeyFile on the bytes really read, so the memcpy cannot run past
  // a shorter vector.
  if (bytes.size() != PWS_KEY_SIZE) return fail(error, path + " does not hold a key of 32 bytes");
  std::memcpy(key->bytes, bytes.data(), PWS_KEY_SIZE);
  // The vector is a second copy of the key and has no erasing destructor of its own.
  wipe(bytes);
  return 0;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link counts as present even when its target is
  // gone.
  return ::lstat(path.c_str(), &st) == 0;
}

// Makes the folder and any missing parents, each of mode 0700.
int makeFolder(const std::string& folder, std::string* error) {
  // Starting at 1 skips the root slash. For "/a/b" the loop makes "/a" at i = 2 and "/a/b" at i =
  // 4. Folders that exist already are accepted and keep their mode.
  for (std::size_t i = 1; i <= folder.size(); ++i) {
    if (i < folder.size() && folder[i] != '/') continue;
    const std::string part = folder.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(error, sysText("cannot make the folder", part));
  }
  return 0;
}

// Reads the store file under `key` (a missing file is an empty store).
int loadStore(const std::string& folder, const KeyBytes& key, PwsEntries* entries,
              std::string* error) {
  const std::string path = folder + "/" + kStoreFile;
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd < 0) {
    // Leaves `entries` as the caller passed it; both callers pass a new, empty one.
    if (errno == ENOENT) return 0;
    return fail(error, sysText("cannot open", path));
  }
  std::vector<unsigned char> data;
  if (readAll(f.fd, path, PWS_FILE_MAX, &data, error) != 0) return -1;
  std::string why;
  if (PWS_DecodeStore(data.data(), data.size(), key.bytes, entries, &why) != 0)
    return fail(error, "the password store " + path + " cannot be read: " + why);
  return 0;
}

int saveStore(const std::string& folder, const KeyBytes& key, const PwsEntries& entries,
              std::string* error) {
  std::vector<unsigned char> data;
  // Encrypting comes before any file is touched, so a failure here leaves the old store as it was.
  if (PWS_EncodeStore(entries, key.bytes, &data) != 0)
    return fail(error, "the password store cannot be encrypted");
  const std::string temp = folder + "/" + kTempFile;
  const std::string path = folder + "/" + kStoreFile;
  ::unlink(temp.c_str());
  Fd f;
  // O_EXCL insists on a file made by this call, which is why a leftover temporary file is unlinked
  // first. The file has mode 0600 from the moment it exists.
  f.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f.fd < 0) return fail(error, sysText("cannot write", temp));
  // The data is flushed before the rename, so the store's name is not moved to a file whose
  // contents are still unwritten.
  if (writeAll(f.fd, data.data(), data.size()) != 0 || ::fsync(f.fd) != 0) {
    // The text is built before the unlink, which could overwrite errno.
    const std::string text = sysText("cannot write", temp);
    ::unlink(temp.c_str());
    return fail(error, text);
  }
  ::close(f.fd);
  // Keeps the destructor from closing a descriptor number that may by then belong to another file.
  f.fd = -1;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string text = sysText("cannot replace", path);
    ::unlink(temp.c_str());
    return fail(error, text);
  }
  return 0;
}

// Runs `change` on the entries under the key file's exclusive lock and writes
// the result back when it returns true.
template <typename Change>
int updateStore(std::string* error, Change change) {
  const std::string folder = PWS_Folder();
  if (folder.empty()) return fail(error, "no folder is known for the password store");
  if (makeFolder(folder, error) != 0) return -1;
  const std::string keyPath = folder + "/" + kKeyFile;
  Fd k;
  // O_CREAT makes an empty key file on first use, and O_RDWR lets the same descriptor write the
  // key into it.
  k.fd = ::open(keyPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (k.fd < 0) return fail(error, sysText("cannot open", keyPath));
  // The lock sits on the key file because saveStore replaces the store file, and a lock on that
  // would stay with the old file. It is held until `k` is destroyed, after saveStore has finished.
  // Emptiness is tested only under the lock, so of two first writers the second finds the key the
  // first one made.
  if (::flock(k.fd, LOCK_EX) != 0) return fail(error, sysText("cannot lock", keyPath));
  bool empty = false;
  if (checkKeyFile(k.fd, keyPath, true, &empty, error) != 0) return -1;
  KeyBytes key;
  if (empty) {
    // A store without its key could never be read again: refuse to replace it.
    if (fileExists(folder + "/" + kStoreFile))
      return fail(error, "the password store has lost its key file " + keyPath);
    if (RAND_bytes(key.bytes, PWS_KEY_SIZE) != 1)
      return fail(error, "no random key can be made for the password store");
    // The key is flushed before any store is encrypted with it, since a store is unreadable
    // without its key.
    if (writeAll(k.fd, key.bytes, PWS_KEY_SIZE) != 0 || ::fsync(k.fd) != 0)
      return fail(error, sysText("cannot write", keyPath));
  } else if (readKey(k.fd, keyPath, &key, error) != 0) {
    return -1;
  }
  PwsEntries entries;
  if (loadStore(folder, key, &entries, error) != 0) return -1;
  // A callback that returns false has changed nothing, so the file is not rewritten and the call
  // still succeeds.
  if (!change(entries.list)) return 0;
  return saveStore(folder, key, entries, error);
}

// Low byte first, as readText expects: 300 becomes 0x2C 0x01. Higher bits are dropped, so lengths
// must stay within 65535.
void putU16(std::vector<unsigned char>* out, std::size_t v) {
  out->push_back(static_cast<unsigned char>(v & 0xFF));
  out->push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}

// Reads one length-prefixed text of 1..max bytes.
bool readText(const unsigned char* data, std::size_t size, std::size_t* pos, std::size_t max,
              std::string* out) {
  // Comparing with the bytes left, rather than adding to `*pos`, cannot overflow; it needs `*pos`
  // <= `size`, which holds on every successful return.
  if (size - *pos < 2) return false;
  const std::size_t n = data[*pos] | (static_cast<std::size_t>(data[*pos + 1]) << 8);
  *pos += 2;
  // A zero length is malformed, so an empty password cannot be stored; PWS_Put treats one as a
  // request to erase.
  if (n == 0 || n > max || size - *pos < n) return false;
  out->assign(reinterpret_cast<const char*>(data + *pos), n);
  *pos += n;
  return true;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// Erases the decrypted passwords whichever way the owner of the entries returns.
PwsEntries::~PwsEntries() {
  for (PwsEntry& e : list) wipe(e.password);
}

std::string PWS_Folder() {
  const char* own = std::getenv("VELDR_DSN_STORE");
  // This variable names the folder itself and nothing is appended. An empty value counts as unset,
  // here and for HOME.
  if (own && *own) return own;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and the search goes on to HOME, then to the user's
  // passwd entry.
  if (xdg && *xdg == '/') return std::string(xdg) + "/veldr";
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* pw = ::getpwuid(::geteuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  // An empty result means no folder is known: PWS_Get then reports nothing found, while
  // updateStore fails.
  if (!home || !*home) return {};
  return std::string(home) + "/.config/veldr";
}

int PWS_ParseEntries(const unsigned char* data, std::size_t size, PwsEntries* entries,
                     std::string* error) {
  entries->list.clear();
  std::size_t pos = 0;
  // Entries follow each other with no count, so the data must end exactly after a password. A
  // single stray byte fails, as readText needs two for a length.
  while (pos < size) {
    PwsEntry e;
    if (!readText(data, size, &pos, PWS_NAME_MAX, &e.name) ||
        !readText(data, size, &pos, PWS_PASSWORD_MAX, &e.password)) {
      wipe(e.password);
      entries->list.clear();
      return fail(error, "an entry of the store is malformed");
    }
    for (const PwsEntry& other : entries->list) {
      // Lookups ignore case and PWS_Get stops at the first match, so names that differ only in
      // case must not both exist.
      if (sameName(other.name, e.name)) {
        wipe(e.password);
        entries->list.clear();
        return fail(error, "the store names a data source twice");
      }
    }
    entries->list.push_back(std::move(e));
  }
  return 0;
}

void PWS_SerializeEntries(const PwsEntries& entries, std::vector<unsigned char>* out) {
  out->clear();
  for (const PwsEntry& e : entries.list) {
    // Name "db" with password "xyz" gives 2 + 2 + 2 + 3 = 9 bytes. Lengths are not checked here;
    // PWS_Put and PWS_Rename enforce the limits before an entry gets this far.
    putU16(out, e.name.size());
    out->insert(out->end(), e.name.begin(), e.name.end());
    putU16(out, e.password.size());
    out->insert(out->end(), e.password.begin(), e.password.end());
  }
}

int PWS_DecodeStore(const unsigned char* data, std::size_t size,
                    const unsigned char (&key)[PWS_KEY_SIZE], PwsEntries* entries,
                    std::string* error) {
  entries->list.clear();
  // The smallest accepted size is 8 + 12 + 16 = 36 bytes, which also keeps the subtraction for
  // bodySize from wrapping.
  if (size < kMagicSize + kNonceSize + kTagSize || std::memcmp(data, kMagic, kMagicSize) != 0)
    return fail(error, "it is not a password store");
  const unsigned char* nonce = data + kMagicSize;
  const unsigned char* body = nonce + kNonceSize;
  const std::size_t bodySize = size - kMagicSize - kNonceSize - kTagSize;
  const unsigned char* tag = body + bodySize;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::vector<unsigned char> plain(bodySize + 16);
  int n = 0;
  int total = 0;
  // The cipher is chosen first, then the nonce length, and only then are key and nonce set. The
  // update with a null output feeds in the magic as authenticated but unencrypted data, just as
  // PWS_EncodeStore does; without it the tag would not match.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, data, kMagicSize);
  ok = ok && EVP_DecryptUpdate(ctx.get(), plain.data(), &n, body, static_cast<int>(bodySize));
  total = n;
  // The expected tag must be set before EVP_DecryptFinal_ex, which does the comparison.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                 const_cast<unsigned char*>(tag));
  // Until this succeeds the decrypted bytes are unverified, so parsing has to wait. A wrong key
  // and a damaged file fail alike here.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &n) == 1;
  if (!ok) {
    wipe(plain);
    return fail(error, "the key does not open it, or it is damaged");
  }
  total += n;
  const int rc = PWS_ParseEntries(plain.data(), static_cast<std::size_t>(total), entries, error);
  wipe(plain);
  return rc;
}

int PWS_EncodeStore(const PwsEntries& entries, const unsigned char (&key)[PWS_KEY_SIZE],
                    std::vector<unsigned char>* out) {
  std::vector<unsigned char> plain;
  PWS_SerializeEntries(entries, &plain);
  out->assign(kMagic, kMagic + kMagicSize);
  // Room for one spare cipher block, trimmed at the end. With 9 bytes of entries the buffer starts
  // at 61 bytes and ends at 8 + 12 + 9 + 16 = 45.
  out->resize(kMagicSize + kNonceSize + plain.size() + 16 + kTagSize);
  // Taken only after the resize, which may move the buffer.
  unsigned char* nonce = out->data() + kMagicSize;
  unsigned char* body = nonce + kNonceSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  int total = 0;
  // Every encoding draws a new nonce, because GCM loses its protection when a nonce is used twice
  // with one key.
  bool ok = RAND_bytes(nonce, kNonceSize) == 1 && ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n,
                              reinterpret_cast<const unsigned char*>(kMagic), kMagicSize);
  ok = ok && EVP_EncryptUpdate(ctx.get(), body, &n, plain.data(), static_cast<int>(plain.size()));
  total = n;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), body + total, &n);
  total += n;
  // The tag goes directly behind the ciphertext, where PWS_DecodeStore finds it by counting back
  // from the end.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + total);
  wipe(plain);
  if (!ok) {
    out->clear();
    return -1;
  }
  out->resize(kMagicSize + kNonceSize + static_cast<std::size_t>(total) + kTagSize);
  return 0;
}

// A name that is not stored is no error: the result is 0 with `*found` false. -1 means the store
// could not be consulted.
int PWS_Get(const std::string& dsn, std::string* password, bool* found, std::string* error) {
  *found = false;
  password->clear();
  const std::string folder = PWS_Folder();
  if (folder.empty()) return 0;
  const std::string keyPath = folder + "/" + kKeyFile;
  Fd k;
  k.fd = ::open(keyPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (k.fd < 0) {
    if (errno != ENOENT) return fail(error, sysText("cannot open", keyPath));
    // A store without its key file is reported as an error, so that lost passwords are not
    // mistaken for ones never saved.
    if (fileExists(folder + "/" + kStoreFile))
      return fail(error, "the password store has lost its key file " + keyPath);
    return 0;  // nothing was ever stored
  }
  bool empty = false;
  if (checkKeyFile(k.fd, keyPath, false, &empty, error) != 0) return -1;
  KeyBytes key;
  if (readKey(k.fd, keyPath, &key, error) != 0) return -1;
  PwsEntries entries;
  if (loadStore(folder, key, &entries, error) != 0) return -1;
  for (const PwsEntry& e : entries.list) {
    if (sameName(e.name, dsn)) {
      *password = e.password;
      *found = true;
      break;
    }
  }
  return 0;
}

int PWS_Put(const std::string& dsn, const std::string& password, std::string* error) {
  if (dsn.empty() || dsn.size() > PWS_NAME_MAX)
    return fail(error, "the data-source name is invalid");
  if (password.size() > PWS_PASSWORD_MAX) return fail(error, "the password is too long");
  // Erasing from a store that was never made needs no key file.
  const std::string folder = PWS_Folder();
  if (password.empty() && (folder.empty() || !fileExists(folder + "/" + kKeyFile))) return 0;
  // Returning right after the erase matters, as erase invalidates `it`. Names are unique, so one
  // match is enough.
  return updateStore(error, [&](std::vector<PwsEntry>& list) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (!sameName(it->name, dsn)) continue;
      if (password.empty()) {
        wipe(it->password);
        list.erase(it);
      } else {
        wipe(it->password);
        // The stored name takes the caller's spelling, which may differ in case.
        it->name = dsn;
        it->password = password;
      }
      return true;
    }
    // Erasing a name that is not there returns false, which spares a rewrite.
    if (password.empty()) return false;
    list.push_back({dsn, password});
    return true;
  });
}

int PWS_Rename(const std::string& from, const std::string& to, std::string* error) {
  if (to.empty() || to.size() > PWS_NAME_MAX) return fail(error, "the data-source name is invalid");
  // A change of case alone stops here, so the stored spelling stays; lookups find it either way.
  if (sameName(from, to)) return 0;
  // Nothing stored yet (no key file): nothing to move, and no key is made.
  const std::string folder = PWS_Folder();
  if (folder.empty() || !fileExists(folder + "/" + kKeyFile)) return 0;
  return updateStore(error, [&](std::vector<PwsEntry>& list) {
    auto src = list.end();
    for (auto it = list.begin(); it != list.end(); ++it)
      if (sameName(it->name, from)) src = it;
    if (src == list.end()) return false;
    for (auto it = list.begin(); it != list.end(); ++it) {
      // An entry already under the new name is dropped first, since PWS_ParseEntries would reject
      // a store holding both.
      if (it != src && sameName(it->name, to)) {
        wipe(it->password);
        list.erase(it);
        break;
      }
    }
    // Searches by name again because the erase above may have invalidated `src`.
    for (PwsEntry& e : list)
      if (sameName(e.name, from)) e.name = to;
    return true;
  });
}

}  // namespace odbc

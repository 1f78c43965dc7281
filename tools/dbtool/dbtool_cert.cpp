// dbtool_cert.cpp: the self-signed certificate and key of
// veldr-db make-certificate (see dbtool_cert.h), made with libcrypto.
#include "dbtool/dbtool_cert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace dbtool {

namespace {

// One deleter with an overload per OpenSSL type, so each unique_ptr below picks the matching free
// function.
struct Freer {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(BIO* b) const { BIO_free(b); }
};

// The 16 bytes hold the larger of the two results, an IPv6 address. Only the success of the parse
// matters; the bytes are dropped.
bool IsAddress(const std::string& name) {
  unsigned char probe[16];
  return inet_pton(AF_INET, name.c_str(), probe) == 1 ||
         inet_pton(AF_INET6, name.c_str(), probe) == 1;
}

// A name as the certificate may carry it: letters, digits, '-', '.', ':'.
bool PlainName(const std::string& name) {
  // 253 is the longest a DNS name can be in text form. Refusing commas matters as well: the
  // alternative names are joined with commas, so "a,DNS:b" would otherwise become two entries.
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The certificate is given as both issuer and subject because it signs itself. The "hash" key
// identifier is computed from its public key, so the key must be set before this is called.
bool AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so `ext` is freed here whether or not adding worked. The -1
  // appends at the end.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Writes PEM text made by `make` to a new file of mode `mode`.
template <class Make>
std::string WriteNew(const std::string& path, mode_t mode, Make make) {
  // O_EXCL makes the open fail on an existing file, so the unlink calls below can only remove a
  // file made here. The mode applies from creation, so the key file is at no time open to more
  // users.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return path + " cannot be made (it may exist already; it is never overwritten)";
  std::unique_ptr<BIO, Freer> mem(BIO_new(BIO_s_mem()));
  if (!mem || !make(mem.get())) {
    close(fd);
    unlink(path.c_str());
    return "the PEM text of " + path + " cannot be made";
  }
  char* data = nullptr;
  // `data` points into the memory BIO and is not freed separately; it is valid as long as `mem`
  // lives.
  const long n = BIO_get_mem_data(mem.get(), &data);
  bool ok = n > 0 && write(fd, data, static_cast<size_t>(n)) == n;
  // close stands first in the expression so that it runs even after a failed write. It can itself
  // report a late write error, which then counts as failure.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(path.c_str());
    return path + " cannot be written";
  }
  return "";
}

}  // namespace

std::string MakeCertificate(const std::string& certFile, const std::string& keyFile,
                            const std::vector<std::string>& names, int days,
                            std::string* fingerprint) {
  if (certFile.empty() || keyFile.empty() || certFile == keyFile)
    return "the certificate and the key need two files";
  if (days < 1 || days > 3650) return "a certificate is made for 1 to 3650 days";
  std::vector<std::string> all = {"localhost", "127.0.0.1", "::1"};
  for (const std::string& n : names) {
    if (!PlainName(n)) return "\"" + n + "\" is not a host name or an address";
    all.push_back(n);
  }
  std::unique_ptr<EVP_PKEY, Freer> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, Freer> cert(X509_new());
  if (!key || !cert) return "no key can be made";
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return "no random serial number";
  // Clears the top bit, so a first byte of 0xFF becomes 0x7F. The serial number then fits in 16
  // bytes as a positive DER integer without a leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (!sn) return "no serial number";
  // The certificate takes a copy, so `sn` is freed right after.
  X509_set_serialNumber(cert.get(), sn);
  ASN1_INTEGER_free(sn);
  // Starting an hour in the past lets a peer whose clock runs slightly behind accept the
  // certificate at once. The end counts from now: 825 days are 71,280,000 seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::string common = names.empty() ? all[0] : names[0];
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common.c_str()), -1, -1, 0);
  // Copies the subject as it stands, so the common name must be in it already. Equal subject and
  // issuer are what mark a self-signed certificate.
  X509_set_issuer_name(cert.get(), subject);
  std::string san;
  for (const std::string& n : all) {
    if (!san.empty()) san += ",";
    san += (IsAddress(n) ? "IP:" : "DNS:") + n;
  }
  // The extensions must be in place before X509_sign, because the signature covers them.
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), NID_subject_alt_name, san))
    return "the certificate's extensions cannot be made";
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return "the certificate cannot be signed";

  // The key is written first, unencrypted since no cipher is given. If the certificate then fails,
  // the key file is removed again, so no key is left without its certificate.
  std::string problem = WriteNew(keyFile, 0600, [&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  if (!problem.empty()) return problem;
  problem =
      WriteNew(certFile, 0644, [&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; });
  if (!problem.empty()) {
    unlink(keyFile.c_str());
    return problem;
  }
  if (fingerprint) {
    // The digest covers the DER form, not the PEM text. SHA-256 gives 32 bytes, so the result has
    // 64 hex digits and 31 colons, 95 characters.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert.get(), EVP_sha256(), md, &len);
    fingerprint->clear();
    for (unsigned int i = 0; i < len; i++) {
      char hex[4];
      std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
      *fingerprint += hex;
    }
  }
  return "";
}

}  // namespace dbtool

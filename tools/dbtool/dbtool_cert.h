// dbtool_cert.h: a self-signed TLS certificate and its key for a first start
// of veldr-server (veldr-db make-certificate), and the fingerprint a data
// source pins.
#pragma once

#include <string>
#include <vector>

namespace dbtool {

// Writes a new EC (P-256) key to keyFile (mode 0600) and a self-signed
// certificate for it to certFile, both PEM, valid for `days` days from now
// and naming `names` (host names or IP addresses; localhost, 127.0.0.1 and
// ::1 are always named) as its subject's alternative names. Existing files
// are never overwritten. "" or the problem; on success *fingerprint is the
// certificate's SHA-256 fingerprint ("AA:BB:...").
std::string MakeCertificate(const std::string& certFile, const std::string& keyFile,
                            const std::vector<std::string>& names, int days,
                            std::string* fingerprint);

}  // namespace dbtool

"""The connection to a TLS server as a user of the driver meets it: the data
source's SSLCA or SSLFingerprint decides whether the server is trusted; a
server with another certificate, a plain connection to a TLS server and a
contradictory data source are refused with clear messages.

    tls_e2e.py OUT-FOLDER local|server   (runs in server mode)
"""
import hashlib
import os
import ssl
import subprocess
import sys
import unittest

import pyodbc

import veldr_e2e

# A connection in a process of its own (the connections of one process share
# one session, and so one channel): prints "connected ROWS" or "refused: TEXT".
ANOTHER = """
import sys, pyodbc
try:
    c = pyodbc.connect(sys.argv[1], autocommit=True)
    print("connected %d" % c.cursor().execute("SELECT COUNT(*) FROM Customer").fetchone()[0])
    c.close()
except pyodbc.Error as e:
    print("refused: %s" % e)
"""


def fingerprint(cert):
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return ":".join("%02X" % b for b in hashlib.sha256(der).digest())


class Tls(veldr_e2e.ManagerTest):
    @classmethod
    def setUpClass(cls):
        if veldr_e2e.MODE != "server":
            raise unittest.SkipTest("a test of the server")
        super().setUpClass()

    def attempt(self, extra):
        cs = self.setup.connection_string() + extra
        r = subprocess.run([sys.executable, "-c", ANOTHER, cs], capture_output=True, text=True,
                           timeout=60)
        return r.stdout.strip() + r.stderr.strip()

    def test_the_data_source_decides_which_server_is_trusted(self):
        # Another certificate, made the same way, is not the server's.
        other = os.path.join(self.setup.folder, "other.crt")
        veldr_e2e.tool(self.setup.out, "make-certificate", other,
                       os.path.join(self.setup.folder, "other.key"))
        own = fingerprint(self.setup.cert)
        cases = [
            ("", "connected"),  # the data source's SSLCA is the server's certificate
            (";SSLCA=;SSLFingerprint=" + own, "connected"),
            (";SSLCA=;SSLFingerprint=" + own.replace(":", "").lower(), "connected"),
            (";SSLCA=" + other, "not trusted"),
            (";SSLCA=;SSLFingerprint=" + fingerprint(other), "not the one the data source names"),
            (";SSLCA=;SSLFingerprint=AB:CD", "is not 32 bytes"),
            (";SSLCA=" + os.path.join(self.setup.folder, "missing.crt"), "cannot be read"),
            # No key at all: the system's CAs, which do not know a self-signed certificate.
            (";SSLCA=", "not trusted"),
        ]
        for extra, says in cases:
            with self.subTest(extra=extra):
                out = self.attempt(extra)
                self.assertIn(says, out)
                if says == "connected":
                    self.assertNotEqual(out, "connected 0")
                else:
                    self.assertIn("not secure", out)

    def test_plain_is_refused_by_a_tls_server_and_must_not_contradict_the_keys(self):
        out = self.attempt(";SSLCA=;SSL=No")
        self.assertIn("refused:", out)
        self.assertIn("takes only connections secured with TLS", out)
        out = self.attempt(";SSL=No")  # the data source's SSLCA is still there
        self.assertIn("SSLCA and SSLFingerprint do not apply", out)
        out = self.attempt(";SSL=Maybe")
        self.assertIn("neither Yes nor No", out)

    def test_a_plain_server_serves_a_data_source_that_says_so(self):
        db = os.path.join(self.setup.folder, "plain.vdb")
        out = self.setup.out
        veldr_e2e.tool(out, "create", db)
        veldr_e2e.tool(out, "add-user", db, "ANNA", "--password", veldr_e2e.PASSWORD)
        veldr_e2e.tool(out, "add-member", db, "ANNA", "SUPER")
        veldr_e2e.tool(out, "sample", db, "--company", "DEMO", "--seed", "3")
        arguments, keys = self.setup.server_security(tls=False)
        server, address = self.setup.start_server(db, arguments)
        plain = "".join(";%s=%s" % kv for kv in keys) + ";SSLCA=;Database=plain;SName=" + address
        self.assertIn("connected", self.attempt(plain))
        tls = ";SSLCA=%s;Database=plain;SName=%s" % (self.setup.cert, address)
        self.assertIn("a server without TLS?", self.attempt(tls))
        self.assertIn("serving without TLS", self.setup.stop_server(server))

    def test_a_second_connection_trusting_otherwise_does_not_share_the_first(self):
        # The connections of one process share one channel; one that would
        # not have trusted the server must not be served through it.
        first = self.connect()
        try:
            for extra in (";SSLCA=;SSLFingerprint=" + "AB" * 32, ";SSLCA=;SSL=No"):
                with self.subTest(extra=extra):
                    with self.assertRaises(pyodbc.Error) as refused:
                        pyodbc.connect(self.setup.connection_string() + extra, autocommit=True)
                    self.assertIn("08004", str(refused.exception))
            second = self.connect()  # the same data source joins
            self.assertGreater(second.cursor().execute("SELECT COUNT(*) FROM Customer").fetchone()[0], 0)
            second.close()
        finally:
            first.close()


if __name__ == "__main__":
    veldr_e2e.main()

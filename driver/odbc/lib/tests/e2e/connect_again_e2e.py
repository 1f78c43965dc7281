"""Connects one after the other in one process, as an application that
connects for each piece of work meets them: what the process keeps between
its connects (the driver manager's copy of the data source, the transport's
TLS contexts) never hides a change. The data source's keys are read in
whatever case they are written; a row another process inserted in between is
seen; a CA file replaced between two connects is read again, and a pinned
fingerprint is compared at every connect.

    connect_again_e2e.py OUT-FOLDER local|server
"""
import os
import shutil
import subprocess
import sys
import unittest

import pyodbc

import veldr_e2e
from tls_e2e import fingerprint

# An insert in a process of its own.
INSERT = """
import sys, pyodbc
c = pyodbc.connect(sys.argv[1], autocommit=True)
c.setencoding(encoding="cp1252")
c.cursor().execute("INSERT INTO Again (No, Name) VALUES (%d, 'other')" % int(sys.argv[2]))
c.close()
"""


class ConnectAgain(veldr_e2e.ManagerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Every key of the section in lower case: each must still be read
        # (the database's path or the server's address and CA among them).
        ini = os.path.join(cls.setup.folder, "odbc.ini")
        with open(ini) as f:
            lines = f.read().splitlines()
        with open(ini, "w") as f:
            for line in lines:
                key, sep, value = line.partition("=")
                f.write((key.lower() + sep + value if sep else line) + "\n")
        c = cls.setup.connect()
        c.cursor().execute("CREATE TABLE Again (No S32, Name STRING(30))")
        c.close()

    def rows(self, extra=""):
        c = pyodbc.connect(self.setup.connection_string() + extra, autocommit=True)
        c.setdecoding(pyodbc.SQL_CHAR, encoding="cp1252")
        c.setencoding(encoding="cp1252")
        try:
            return [tuple(r) for r in c.cursor().execute("SELECT No, Name FROM Again ORDER BY No")]
        finally:
            c.close()

    def test_a_row_another_process_inserted_is_seen_by_the_next_connect(self):
        before = self.rows()
        for no in (len(before) + 1, len(before) + 2):
            r = subprocess.run([sys.executable, "-c", INSERT, self.setup.connection_string(),
                                str(no)], capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.rows()[-1], (no, "other"))

    def test_the_certificate_is_checked_again_at_every_connect(self):
        if veldr_e2e.MODE != "server":
            raise unittest.SkipTest("a test of the server")
        folder = self.setup.folder
        other = os.path.join(folder, "again-other.crt")
        veldr_e2e.tool(self.setup.out, "make-certificate", other,
                       os.path.join(folder, "again-other.key"))
        ca = os.path.join(folder, "again-ca.crt")
        own_pin = ";SSLCA=;SSLFingerprint=" + fingerprint(self.setup.cert)
        other_pin = ";SSLCA=;SSLFingerprint=" + fingerprint(other)
        # The same CA path with another certificate in it, then the right
        # one again; the same pinned mode with another fingerprint.
        steps = [(self.setup.cert, "", True), (other, "", False), (self.setup.cert, "", True),
                 (None, own_pin, True), (None, other_pin, False), (None, own_pin, True)]
        for source, pin, trusted in steps:
            with self.subTest(source=source, pin=pin):
                if source is other:
                    shutil.copyfile(source, ca)  # written over in place
                elif source:
                    shutil.copyfile(source, ca + ".new")
                    os.replace(ca + ".new", ca)  # a new file in its place
                extra = pin or ";SSLCA=" + ca
                if trusted:
                    self.assertIsInstance(self.rows(extra), list)
                else:
                    with self.assertRaises(pyodbc.Error) as refused:
                        self.rows(extra)
                    self.assertIn("not" if pin else "not trusted", str(refused.exception))


if __name__ == "__main__":
    veldr_e2e.main()

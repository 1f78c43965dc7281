#!/usr/bin/python3
"""Servers found in the directory, through the driver manager: a private
slapd (run as the test's user, configuration and database in a folder of the
test's own, on a free loopback port) publishes the server; a connection that
names the server only by its GUID (SGuid) reaches it, the directory's bind
password (DirPWD) is kept in the password store and never in odbc.ini, and a
GUID that is malformed or unknown is refused with a clear reason.

    directory_e2e.py OUT-FOLDER local|server
"""
import base64
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse
import uuid

import pyodbc

import veldr_e2e

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.normpath(os.path.join(HERE, "../../../../../modules/nc/directory/server-scp.schema"))
SUFFIX = "dc=veldr,dc=test"
ROOT_DN = "cn=admin," + SUFFIX
ROOT_PW = "dir-s3cret"
GUID = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Slapd:
    """slapd with the server entries' schema; stopped by close()."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="veldr-slapd-")
        self.process = None
        os.mkdir(os.path.join(self.folder, "db"))
        conf = os.path.join(self.folder, "slapd.conf")
        with open(conf, "w") as f:
            f.write("include /etc/ldap/schema/core.schema\ninclude %s\n" % SCHEMA +
                    "pidfile %s/slapd.pid\n" % self.folder +
                    "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                    "database mdb\nmaxsize 10485760\n"
                    'suffix "%s"\nrootdn "%s"\nrootpw %s\n' % (SUFFIX, ROOT_DN, ROOT_PW) +
                    "directory %s/db\n" % self.folder)
        try:
            for _ in range(5):
                self.port = free_port()
                self.process = subprocess.Popen(
                    ["/usr/sbin/slapd", "-f", conf, "-h", self.uri() + " " + self.local_uri(),
                     "-d", "0"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if self.wait_ready():
                    break
                self.stop()
            else:
                raise RuntimeError("slapd did not start")
            self.add("dn: %s\nobjectClass: dcObject\nobjectClass: organization\n"
                     "dc: veldr\no: veldr\n" % SUFFIX)
        except BaseException:
            self.close()
            raise

    def uri(self):
        return "ldap://127.0.0.1:%d/" % self.port

    def local_uri(self):
        """The server's own socket in the folder."""
        return "ldapi://" + urllib.parse.quote(os.path.join(self.folder, "ldapi"), safe="")

    def wait_ready(self):
        # Ready once its own socket answers: slapd opens every listener before
        # it serves any and ends when one fails, so the port is its own then
        # too (the port alone could be another test's server that took it).
        for _ in range(300):
            with socket.socket(socket.AF_UNIX) as s:
                answered = s.connect_ex(os.path.join(self.folder, "ldapi")) == 0
            if self.process.poll() is not None:
                return False
            if answered:
                return True
            time.sleep(0.01)
        return False

    def add(self, ldif):
        subprocess.run(["ldapadd", "-x", "-H", self.local_uri(), "-D", ROOT_DN, "-w", ROOT_PW],
                       input=ldif, text=True, check=True, capture_output=True)

    def stop(self):
        if self.process is not None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None

    def close(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


def guid_value(text):
    """The 16 bytes of a GUID text as the directory stores them."""
    return uuid.UUID(text).bytes_le


class ByGuid(veldr_e2e.ManagerTest):

    @classmethod
    def setUpClass(cls):
        cls.slapd = Slapd()
        try:
            # The directory's bind password is written into the section in the
            # clear: the first read moves it into the password store.
            cls.EXTRA = ("DirURI = " + cls.slapd.uri(), "DirUser = " + ROOT_DN,
                         "DirPWD = " + ROOT_PW)
            super().setUpClass()
        except BaseException:
            cls.slapd.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.slapd.close()

    def connect_with(self, extra):
        c = pyodbc.connect(self.setup.connection_string() + ";" + extra, autocommit=True)
        c.setdecoding(pyodbc.SQL_CHAR, encoding="cp1252")
        c.setdecoding(pyodbc.SQL_WCHAR, encoding="cp1252")
        c.setencoding(encoding="cp1252")
        return c

    def test_a_malformed_guid_is_refused(self):
        for bad in ("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "{*)(cn=*}"):
            with self.assertRaises(pyodbc.Error) as e:
                self.connect_with("SGuid=" + bad)
            self.assertIn("not a GUID", str(e.exception))

    def test_a_connection_by_guid_reaches_the_published_server(self):
        if veldr_e2e.MODE != "server":
            self.skipTest("a server is found in the directory")
        name = self.setup.server_address
        self.slapd.add(
            "dn: cn=e2e,%s\nobjectClass: quorvale-ServiceConnectionPoint\ncn: e2e\n" % SUFFIX +
            "objectGUID:: %s\n" % base64.b64encode(guid_value(GUID)).decode() +
            "serviceDNSName: %s\nserviceBindingInformation: tcp\n" % name)
        c = self.connect_with("SName=;SGuid=" + GUID)
        count = c.cursor().execute(
            "SELECT COUNT(*) FROM User_ WHERE User_ID = 'ANNA'").fetchone()[0]
        self.assertEqual(count, 1)
        c.close()
        # The bind password went into the store, not into odbc.ini.
        with open(os.environ["ODBCINI"]) as f:
            ini = f.read()
        self.assertNotIn(ROOT_PW, ini)
        self.assertIn("DirUser", ini)
        store = os.path.join(os.environ["XDG_CONFIG_HOME"], "veldr", "dsn-passwords")
        with open(store, "rb") as f:
            self.assertNotIn(ROOT_PW.encode(), f.read())

    def test_an_unknown_guid_without_a_server_name_is_refused(self):
        if veldr_e2e.MODE != "server":
            self.skipTest("a server is found in the directory")
        with self.assertRaises(pyodbc.Error) as e:
            self.connect_with("SName=;SGuid={00000000-0000-0000-0000-000000000001}")
        self.assertIn("not in the directory", str(e.exception))


if __name__ == "__main__":
    veldr_e2e.main()

#!/usr/bin/python3
"""The operating-system login through the driver manager: a data source with
OSLogin = Yes whose server name is the path of veldr-server's local socket
logs in as the process's own user (the Windows login table names its SID),
the same over TCP is refused with a clear message, and a password login
works through the local socket too. A local database takes the login of
the process's user as well.

    os_login_e2e.py OUT-FOLDER local|server
"""
import os
import shutil
import tempfile
import unittest

import pyodbc

import veldr_e2e
from veldr_e2e import DSN, PASSWORD


def let_in(test, sid):
    """ANNA (a super user) lets the SID in as a super user too."""
    c = test.connect()
    cur = c.cursor()
    cur.execute("INSERT INTO Windows_Login (Windows_Security_ID) VALUES (?)", sid)
    cur.execute("INSERT INTO Windows_Access_Control (Windows_Security_ID, Role_ID, "
                "Company_Name) VALUES (?, 'SUPER', '')", sid)
    c.close()


def open_source(keys):
    c = pyodbc.connect("DSN=%s;%s" % (DSN, keys), autocommit=True)
    c.setdecoding(pyodbc.SQL_CHAR, encoding="cp1252")
    c.setencoding(encoding="cp1252")
    return c


class LocalOsLogin(veldr_e2e.ManagerTest):
    @classmethod
    def setUpClass(cls):
        if veldr_e2e.MODE != "local":
            raise unittest.SkipTest("a test of the local database")
        super().setUpClass()

    def test_the_os_user_logs_in_to_a_local_database(self):
        with self.assertRaises(pyodbc.Error):
            open_source("OSLogin=Yes").close()
        let_in(self, "S-1-22-1-%d" % os.getuid())
        c = open_source("OSLogin=Yes")
        try:
            self.assertEqual(c.cursor().execute("SELECT COUNT(*) FROM Customer").fetchone()[0], 200)
        finally:
            c.close()


class OsLogins(veldr_e2e.ManagerTest):
    @classmethod
    def setUpClass(cls):
        if veldr_e2e.MODE != "server":
            raise unittest.SkipTest("a test of the server")
        cls.sockets = tempfile.mkdtemp(prefix="veldr-sock-")
        cls.socket = os.path.join(cls.sockets, "srv.sock")
        try:
            cls.setup = veldr_e2e.Setup(veldr_e2e.OUT, True,
                                        server_options=["--socket", cls.socket])
        except BaseException:
            shutil.rmtree(cls.sockets, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.sockets, ignore_errors=True)

    def test_the_os_user_logs_in_through_the_local_socket(self):
        # Without a Windows login for the user's SID the user is not let in.
        with self.assertRaises(pyodbc.Error):
            open_source("SName=%s;OSLogin=Yes" % self.socket).close()
        let_in(self, "S-1-22-1-%d" % os.getuid())

        c = open_source("SName=%s;OSLogin=Yes" % self.socket)
        try:
            self.assertEqual(c.cursor().execute("SELECT COUNT(*) FROM Customer").fetchone()[0], 200)
        finally:
            c.close()

    def test_the_os_login_over_tcp_is_refused(self):
        with self.assertRaises(pyodbc.Error) as e:
            open_source("OSLogin=Yes")
        self.assertIn("local socket", str(e.exception))

    def test_a_password_login_works_through_the_local_socket(self):
        c = open_source("SName=%s;UID=ANNA;PWD=%s" % (self.socket, PASSWORD))
        try:
            self.assertEqual(c.cursor().execute("SELECT COUNT(*) FROM Customer").fetchone()[0], 200)
        finally:
            c.close()
        with self.assertRaises(pyodbc.Error) as e:
            open_source("SName=%s;UID=ANNA;PWD=wrong" % self.socket)
        self.assertEqual(e.exception.args[0], "28000", e.exception)


if __name__ == "__main__":
    veldr_e2e.main()

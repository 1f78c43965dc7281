#!/usr/bin/python3
"""The operating-system login through the driver manager: a data source with
OSLogin = Yes whose server name is the path of veldr-server's local socket
logs in as the process's own user (the Windows login table names its SID),
the same over TCP is refused with a clear message, and a password login
works through the local socket too; a SID let in as a read-only role reads,
writes nothing and reads the others' passwords empty. A local database
takes the login of the process's user as well.

    os_login_e2e.py OUT-FOLDER local|server
"""
import os
import shutil
import tempfile
import unittest

import pyodbc

import veldr_e2e
from veldr_e2e import DSN, PASSWORD


def let_in(test, sid, role="SUPER"):
    """ANNA (a super user) lets the SID in as a member of the role."""
    c = test.connect()
    cur = c.cursor()
    cur.execute("INSERT INTO Windows_Login (Windows_Security_ID) VALUES (?)", sid)
    cur.execute("INSERT INTO Windows_Access_Control (Windows_Security_ID, Role_ID, "
                "Company_Name) VALUES (?, ?, '')", sid, role)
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
            cls.setup = veldr_e2e.Setup(veldr_e2e.OUT, True, tools=[("add-role", "READONLY")],
                                        server_options=["--socket", cls.socket])
        except BaseException:
            shutil.rmtree(cls.sockets, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.sockets, ignore_errors=True)

    def admin(self, *statements):
        c = self.connect()
        try:
            for sql, *parameters in statements:
                c.cursor().execute(sql, *parameters)
        finally:
            c.close()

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

    def let_out(self, sid):
        self.admin(("DELETE FROM Windows_Access_Control WHERE Windows_Security_ID = ?", sid),
                   ("DELETE FROM Windows_Login WHERE Windows_Security_ID = ?", sid))

    def test_the_read_only_os_login_reads_and_writes_nothing(self):
        sid = "S-1-22-1-%d" % os.getuid()
        # READONLY reads every table's data and may run the driver; the SID
        # is let in as its member only.
        self.admin(("INSERT INTO Permission (Role_ID, Object_Type, Object_ID, Read_Permission) "
                    "VALUES ('READONLY', 'Table Data', 0, 'Yes')",),
                   ("INSERT INTO Permission (Role_ID, Object_Type, Object_ID, "
                    "Execute_Permission) VALUES ('READONLY', 'System', 9130, 'Yes')",))
        self.let_out(sid)
        let_in(self, sid, "READONLY")
        try:
            c = open_source("SName=%s;OSLogin=Yes" % self.socket)
            try:
                cur = c.cursor()
                self.assertEqual(cur.execute("SELECT COUNT(*) FROM Customer").fetchone()[0], 200)
                for sql in ("INSERT INTO Customer (No_, Name) VALUES ('Z-OS', 'x')",
                            "UPDATE Customer SET Name = 'x' WHERE No_ = 'C00001'",
                            "DELETE FROM Customer WHERE No_ = 'C00001'"):
                    with self.assertRaises(pyodbc.Error, msg=sql):
                        cur.execute(sql)
                # No User record is the account's own: every password reads empty.
                rows = cur.execute("SELECT Password FROM User_").fetchall()
                self.assertEqual([r[0] for r in rows], [""])
            finally:
                c.close()
        finally:
            self.let_out(sid)


if __name__ == "__main__":
    veldr_e2e.main()

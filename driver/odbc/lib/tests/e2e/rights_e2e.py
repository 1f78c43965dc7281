#!/usr/bin/python3
"""The rights the server enforces, as users of the driver meet them: a
read-only user reads but writes nothing, a user without rights on a table
does not read it, the User table's passwords are read empty by everyone
outside the super-user role (SUPER reads them), and a right that another
session revokes holds for the next request at once (also for a lookup the
session repeats), as does one it grants again.

    rights_e2e.py OUT-FOLDER local|server   (runs in server mode)
"""
import contextlib
import subprocess
import sys
import unittest

import pyodbc

import veldr_e2e

READER, READER_PW = "READER", "reader-pw"
NOBODY, NOBODY_PW = "NOBODY", "nobody-pw"
GRANT = ("INSERT INTO Permission (Role_ID, Object_Type, Object_ID, Read_Permission) "
         "VALUES ('READONLY', 'Table Data', 0, 'Yes')")
# The driver's own system object, which every user of the driver must be
# allowed to run.
DRIVER = ("INSERT INTO Permission (Role_ID, Object_Type, Object_ID, Execute_Permission) "
          "VALUES ('%s', 'System', 9130, 'Yes')")


class ServerRights(veldr_e2e.ManagerTest):
    # READER is a member of READONLY (read on every table's data, given
    # below), NOBODY of NODATA (no right on any table); both may run the
    # driver.
    TOOLS = [("add-user", READER, "--password", READER_PW), ("add-role", "READONLY"),
             ("add-member", READER, "READONLY"),
             ("add-user", NOBODY, "--password", NOBODY_PW), ("add-role", "NODATA"),
             ("add-member", NOBODY, "NODATA")]

    @classmethod
    def setUpClass(cls):
        if veldr_e2e.MODE != "server":
            raise unittest.SkipTest("the server's rights")
        super().setUpClass()
        cls.admin_sql(GRANT, DRIVER % "READONLY", DRIVER % "NODATA")

    @classmethod
    def admin_sql(cls, *statements):
        """The statements as ANNA (SUPER), in a process of their own: this
        process's connections are one user's at a time."""
        code = ("import pyodbc, sys\n"
                "c = pyodbc.connect(sys.argv[1], autocommit=True)\n"
                "for s in sys.argv[2:]: c.cursor().execute(s)\n"
                "c.close()\n")
        subprocess.run([sys.executable, "-c", code, cls.setup.connection_string(), *statements],
                       check=True, timeout=120)

    @contextlib.contextmanager
    def as_user(self, user="ANNA", password=veldr_e2e.PASSWORD):
        c = self.connect(user=user, password=password)
        try:
            yield c
        finally:
            c.close()

    def customers(self):
        with self.as_user() as admin:
            return admin.cursor().execute("SELECT COUNT(*) FROM Customer").fetchone()[0]

    def test_a_read_only_user_reads_and_writes_nothing(self):
        before = self.customers()
        with self.as_user(READER, READER_PW) as c:
            cur = c.cursor()
            self.assertEqual(cur.execute("SELECT COUNT(*) FROM Customer").fetchone()[0], before)
            for sql, text in (
                    ("INSERT INTO Customer (No_, Name) VALUES ('Z-READER', 'x')", "cannot insert"),
                    ("UPDATE Customer SET Name = 'x' WHERE No_ = 'C00001'", "permission to modify"),
                    ("DELETE FROM Customer WHERE No_ = 'C00001'", "delete")):
                with self.assertRaises(pyodbc.Error, msg=sql) as e:
                    cur.execute(sql)
                self.assertIn(text, str(e.exception), sql)
        with self.as_user() as admin:
            cur = admin.cursor()
            self.assertEqual(cur.execute("SELECT COUNT(*) FROM Customer").fetchone()[0], before)
            self.assertNotEqual(
                cur.execute("SELECT Name FROM Customer WHERE No_ = 'C00001'").fetchone()[0], "x")

    def test_a_user_without_rights_logs_in_and_reads_no_table(self):
        with self.as_user(NOBODY, NOBODY_PW) as c:
            with self.assertRaises(pyodbc.Error) as e:
                c.cursor().execute("SELECT COUNT(*) FROM Customer").fetchone()
            self.assertIn("permission to read", str(e.exception))

    def test_passwords_are_read_by_the_super_user_role_only(self):
        def passwords(conn):
            rows = conn.cursor().execute("SELECT User_ID, Password FROM User_").fetchall()
            return {user: password for user, password in rows}

        with self.as_user() as admin:
            stored = passwords(admin)
        self.assertTrue(all(p.startswith("~") for p in stored.values()), stored)
        with self.as_user(READER, READER_PW) as c:
            seen = passwords(c)
            # The others' empty, the user's own as it is stored (he knows it).
            self.assertEqual(seen, {u: (p if u == READER else "") for u, p in stored.items()})
            one = c.cursor().execute("SELECT Password FROM User_ WHERE User_ID = 'ANNA'")
            self.assertEqual(one.fetchone()[0], "")
            with self.assertRaises(pyodbc.Error) as e:
                c.cursor().execute("SELECT COUNT(*) FROM User_ WHERE Password = ?",
                                   stored["ANNA"]).fetchone()
            self.assertIn("super-user role", str(e.exception))

    def test_a_revoked_right_holds_for_the_next_request(self):
        with self.as_user(READER, READER_PW) as reader:
            cur = reader.cursor()
            self.assertGreater(cur.execute("SELECT COUNT(*) FROM Customer").fetchone()[0], 0)
            self.admin_sql("DELETE FROM Permission WHERE Role_ID = 'READONLY' "
                           "AND Object_Type = 'Table Data'")
            try:
                with self.assertRaises(pyodbc.Error) as e:
                    cur.execute("SELECT COUNT(*) FROM Item").fetchone()
                self.assertIn("permission to read", str(e.exception))
            finally:
                self.admin_sql(GRANT)
            self.assertGreater(cur.execute("SELECT COUNT(*) FROM Item").fetchone()[0], 0)


    def test_a_repeated_lookup_sees_a_revoke_and_a_grant_at_its_next_execution(self):
        # The same prepared lookup of a table the session has read (its
        # definition and rights in hand on both sides): another process's
        # revoke refuses the very next execution, its grant lets the next
        # one in again.
        lookup = "SELECT No_ FROM Customer WHERE No_ = ?"
        with self.as_user(READER, READER_PW) as reader:
            cur = reader.cursor()
            first = cur.execute("SELECT MIN(No_) FROM Customer").fetchone()[0]
            for _ in range(2):
                self.assertEqual(cur.execute(lookup, first).fetchall()[0][0], first)
            self.admin_sql("DELETE FROM Permission WHERE Role_ID = 'READONLY' "
                           "AND Object_Type = 'Table Data'")
            try:
                with self.assertRaises(pyodbc.Error) as e:
                    cur.execute(lookup, first).fetchall()
                self.assertIn("permission to read", str(e.exception))
            finally:
                self.admin_sql(GRANT)
            self.assertEqual(cur.execute(lookup, first).fetchall()[0][0], first)

if __name__ == "__main__":
    veldr_e2e.main()

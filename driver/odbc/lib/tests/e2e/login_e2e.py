#!/usr/bin/python3
"""Logins through the driver manager, locally or through veldr-server:
passwords written to the User table through SQL, and a second connection of
the process as another user.

    login_e2e.py OUT-FOLDER local|server
"""
import pyodbc

import veldr_e2e
from veldr_e2e import PASSWORD


class Logins(veldr_e2e.ManagerTest):

    def connect_as(self, user, password):
        return self.connect(user=user, password=password)

    def add_user(self, cur, user, password):
        if cur.execute("SELECT COUNT(*) FROM User_ WHERE User_ID = ?", user).fetchone()[0] == 0:
            cur.execute("INSERT INTO User_ (User_ID, Password) VALUES (?, ?)", user, password)

    def test_a_second_connection_as_another_user_is_told_so(self):
        first = self.connect()
        self.add_user(first.cursor(), "BEN", "ben-pw")
        with self.assertRaises(pyodbc.Error) as e:
            self.connect_as("BEN", "ben-pw")
        self.assertEqual(e.exception.args[0], "08004", e.exception)
        self.assertIn("logged in as another user", str(e.exception))
        # Without BEN's password it is no more than an invalid login.
        with self.assertRaises(pyodbc.Error) as e:
            self.connect_as("BEN", "wrong")
        self.assertIn("Invalid login", str(e.exception))
        self.assertNotIn("another user", str(e.exception))
        # The session's own user still connects.
        self.connect().close()
        first.close()

    def test_passwords_written_through_sql_are_digested_or_refused(self):
        c = self.connect()
        cur = c.cursor()
        self.add_user(cur, "CARL", "carl-pw")
        stored = cur.execute("SELECT Password FROM User_ WHERE User_ID = 'CARL'").fetchone()[0]
        self.assertTrue(stored.startswith("~") and len(stored) == 10, repr(stored))
        for sql, args in (("INSERT INTO User_ (User_ID, Password) VALUES (?, ?)", ("DORA", "~dora")),
                          ("UPDATE User_ SET Password = ? WHERE User_ID = 'ANNA'", ("~anna",))):
            with self.assertRaises(pyodbc.Error) as e:
                cur.execute(sql, *args)
            self.assertIn("marks a stored password form", str(e.exception))
        self.assertEqual(
            cur.execute("SELECT COUNT(*) FROM User_ WHERE User_ID = 'DORA'").fetchone()[0], 0)
        cur.execute("UPDATE User_ SET Password = ? WHERE User_ID = 'ANNA'", "n3w-Pw")
        self.assertEqual(cur.rowcount, 1)
        c.close()
        # The last connection closed: the next one logs in afresh, with the
        # password written and not with the old one.
        with self.assertRaises(pyodbc.Error):
            self.connect_as("ANNA", PASSWORD)
        c = self.connect_as("ANNA", "n3w-Pw")
        cur = c.cursor()
        try:
            self.assertEqual(cur.execute("SELECT COUNT(*) FROM Customer").fetchone()[0], 200)
        finally:
            cur.execute("UPDATE User_ SET Password = ? WHERE User_ID = 'ANNA'", PASSWORD)
            c.close()


if __name__ == "__main__":
    veldr_e2e.main()

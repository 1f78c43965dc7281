#!/usr/bin/python3
"""A database without users whose first users are added while the server
runs: the server, which found no users at its start and at each login since,
checks the next login against them, and that user's rights hold (outside the
super-user role he reads the others' passwords empty, which only the server
does).

    first_users_e2e.py OUT-FOLDER local|server   (runs in server mode)
"""
import pyodbc

import veldr_e2e
from kept_rights_e2e import DRIVER, MAKE_SUPER, READ_ALL, ServerOnly
from veldr_e2e import run_sql


class FirstUsers(ServerOnly):
    TOOLS = (("remove-user", "ANNA"), ("add-role", "USERS"))

    def test_the_first_users_are_checked_at_the_next_connect(self):
        # Without users everyone logs in, with every right; once a user is
        # there, a login is that user's, with his rights: BEN outside the
        # super-user role reads CARL's password empty.
        self.assertEqual(self.passwords("", ""), {})
        run_sql(self.setup.connection_string(user="", password=""),
                "INSERT INTO User_ (User_ID, Password) VALUES ('BEN', 'ben-pw')",
                "INSERT INTO User_ (User_ID, Password) VALUES ('CARL', 'carl-pw')",
                DRIVER % "USERS",
                READ_ALL % "USERS",
                MAKE_SUPER % "CARL",  # the super-user role's first member before others
                "INSERT INTO Member_Of (User_ID, Role_ID) VALUES ('BEN', 'USERS')")
        with self.assertRaises(pyodbc.Error) as e:
            self.passwords("", "")
        self.assertIn("Invalid login", str(e.exception))
        with self.assertRaises(pyodbc.Error):
            self.passwords("BEN", "wrong")
        seen = self.passwords("BEN", "ben-pw")
        self.assertEqual(seen["CARL"], "")
        self.assertTrue(seen["BEN"].startswith("~"), seen)


if __name__ == "__main__":
    veldr_e2e.main()

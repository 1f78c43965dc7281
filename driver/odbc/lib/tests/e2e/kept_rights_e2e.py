#!/usr/bin/python3
"""What the server keeps from one connect to the next (whether the database
has users, where the User table keeps its fields, each user's rights) never
hides a change committed in between: a user made a member of the super-user
role reads the others' stored passwords at his next connect and no more once
the membership is gone again, and a changed password holds at the next
connect (first_users_e2e.py: a database that gets its first users). Each
change is made by another process; the password blanking is the server's
alone, so what it shows is the server's view of the user.

    kept_rights_e2e.py OUT-FOLDER local|server   (runs in server mode)
"""
import unittest

import pyodbc

import veldr_e2e

READER, READER_PW = "READER", "reader-pw"
DRIVER = ("INSERT INTO Permission (Role_ID, Object_Type, Object_ID, Execute_Permission) "
          "VALUES ('%s', 'System', 9130, 'Yes')")
READ_ALL = ("INSERT INTO Permission (Role_ID, Object_Type, Object_ID, Read_Permission) "
            "VALUES ('%s', 'Table Data', 0, 'Yes')")
MAKE_SUPER = "INSERT INTO Member_Of (User_ID, Role_ID) VALUES ('%s', 'SUPER')"
NO_SUPER = "DELETE FROM Member_Of WHERE User_ID = '%s' AND Role_ID = 'SUPER'"


class ServerOnly(veldr_e2e.ManagerTest):
    @classmethod
    def setUpClass(cls):
        if veldr_e2e.MODE != "server":
            raise unittest.SkipTest("what the server keeps between connects")
        super().setUpClass()

    def passwords(self, user, password):
        """The User table's passwords as `user` reads them, by user ID."""
        c = self.connect(user=user, password=password)
        try:
            return dict(tuple(r) for r in
                        c.cursor().execute("SELECT User_ID, Password FROM User_").fetchall())
        finally:
            c.close()


class KeptRights(ServerOnly):
    TOOLS = [("add-user", READER, "--password", READER_PW), ("add-role", "READONLY"),
             ("add-member", READER, "READONLY")]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        veldr_e2e.run_sql(cls.setup.connection_string(), DRIVER % "READONLY",
                          READ_ALL % "READONLY")

    def test_a_membership_made_or_ended_between_two_connects_holds_at_the_next(self):
        admin = self.setup.connection_string()
        self.assertEqual(self.passwords(READER, READER_PW)["ANNA"], "")
        veldr_e2e.run_sql(admin, MAKE_SUPER % READER)
        try:
            self.assertTrue(self.passwords(READER, READER_PW)["ANNA"].startswith("~"))
        finally:
            veldr_e2e.run_sql(admin, NO_SUPER % READER)
        self.assertEqual(self.passwords(READER, READER_PW)["ANNA"], "")

    def test_a_password_changed_between_two_connects_holds_at_the_next(self):
        self.passwords(READER, READER_PW)
        veldr_e2e.run_sql(self.setup.connection_string(),
                          "UPDATE User_ SET Password = 'n3w-reader' WHERE User_ID = '%s'" % READER)
        try:
            with self.assertRaises(pyodbc.Error) as e:
                self.passwords(READER, READER_PW)
            self.assertIn("Invalid login", str(e.exception))
            self.assertIn(READER, self.passwords(READER, "n3w-reader"))
        finally:
            veldr_e2e.run_sql(self.setup.connection_string(),
                              "UPDATE User_ SET Password = '%s' WHERE User_ID = '%s'"
                              % (READER_PW, READER))


if __name__ == "__main__":
    veldr_e2e.main()

#!/usr/bin/python3
"""The connect's requests through the driver manager, locally and through the
server: how many packets a connect to the first row takes, and that what the
connect no longer reads twice or waits for still decides at the next
connect. Each change is made by another process between two connects of
this one: a table replaced with another definition (its definition is read
by the reference its Object row came with, its name taken from the row the
walk over the tables read), the driver's right taken from a
role and the last membership removed (the user's memberships are read before
the probe of an empty Member Of table), a changed password (the login's 0x1F
travels with the role list's first read).

    connect_round_trips_e2e.py OUT-FOLDER local|server
"""

import pyodbc

import veldr_e2e

READER, READER_PW = "READER", "reader-pw"
DRIVER_RIGHT = ("INSERT INTO Permission (Role_ID, Object_Type, Object_ID, Execute_Permission) "
                "VALUES ('READONLY', 'System', 9130, 'Yes')")
NO_DRIVER_RIGHT = ("DELETE FROM Permission WHERE Role_ID = 'READONLY' AND "
                   "Object_Type = 'System' AND Object_ID = 9130")

# Packets the engine counts for the session (the sessions table's
# "Requests") once the lookup's row and the query of that table are in hand:
# 23 to the connect's end through the server (the open's DbInfo and its three
# properties in one packet; the login: the User, Member Of and Permission
# tables, each definition 2 packets and its table-data row 1, the User row,
# the memberships with the 0x1F, the role's permissions; the company: its
# table and the walk to the name), the statement (the walk over the tables
# to its name, one packet a table, the definition, the lookup), and the rest
# for the query of the sessions table, whose name the walk finds after every
# table. Locally the open asks for the database by name first: one packet
# more. It was 88 before the definitions were read by the reference their row
# came with, the open's properties went in one packet, the company's name was
# no longer looked up twice, the memberships came before the probe of an
# empty table, the 0x1F went with the next read and the walk took a table's
# name from the row it read.
MAX_PACKETS = 61


class ConnectRoundTrips(veldr_e2e.ManagerTest):
    TOOLS = [("add-user", READER, "--password", READER_PW), ("add-role", "READONLY"),
             ("add-member", READER, "READONLY")]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        c = cls.setup.connect()
        cur = c.cursor()
        cur.execute("CREATE TABLE Trip (No S32, Name STRING(30))")
        cur.executemany("INSERT INTO Trip (No, Name) VALUES (?, ?)",
                        [(i, "trip %d" % i) for i in range(1, 4)])
        cur.execute(DRIVER_RIGHT)
        c.close()

    def admin(self, *statements):
        veldr_e2e.run_sql(self.setup.connection_string(), *statements)

    def reader(self, password=READER_PW):
        return self.connect(user=READER, password=password)

    def own_packets(self, cur):
        rows = cur.execute("SELECT Requests, My_Session FROM Server_Table_9").fetchall()
        own = [r[0] for r in rows if r[1]]
        self.assertEqual(len(own), 1, rows)
        return own[0]

    def test_a_connect_to_the_first_row_takes_few_packets(self):
        counts = []
        for _ in range(2):
            c = self.connect()
            try:
                cur = c.cursor()
                rows = cur.execute("SELECT No, Name FROM Trip WHERE No = 2").fetchall()
                self.assertEqual([tuple(r) for r in rows], [(2, "trip 2")])
                counts.append(self.own_packets(cur))
            finally:
                c.close()
        self.assertLessEqual(counts[0], MAX_PACKETS)
        self.assertEqual(counts[1], counts[0])

    def test_a_table_replaced_between_connects_shows_its_new_definition(self):
        c = self.connect()
        try:
            cur = c.cursor()
            cur.execute("SELECT * FROM Trip WHERE No = 1")
            self.assertEqual([d[0] for d in cur.description], ["No", "Name"])
        finally:
            c.close()
        self.admin("DROP TABLE Trip",
                   "CREATE TABLE Trip (No S32, Name STRING(30), City STRING(20))",
                   "INSERT INTO Trip (No, Name, City) VALUES (1, 'again', 'Oslo')")
        c = self.connect()
        try:
            cur = c.cursor()
            rows = cur.execute("SELECT * FROM Trip WHERE No = 1").fetchall()
            self.assertEqual([d[0] for d in cur.description], ["No", "Name", "City"])
            self.assertEqual([tuple(r) for r in rows], [(1, "again", "Oslo")])
        finally:
            c.close()

    def test_rights_and_memberships_changed_between_connects_decide_the_next(self):
        self.reader().close()
        self.admin(NO_DRIVER_RIGHT)
        try:
            # A member of a role without the driver's right is refused ...
            with self.assertRaises(pyodbc.Error):
                self.reader()
            # ... and once nobody is a member of any role, everyone has every
            # right (the memberships come back when the test ends).
            self.admin("DELETE FROM Member_Of")
            try:
                self.reader().close()
            finally:
                self.admin("INSERT INTO Member_Of (User_ID, Role_ID) VALUES ('ANNA', 'SUPER')",
                           "INSERT INTO Member_Of (User_ID, Role_ID) VALUES ('%s', 'READONLY')"
                           % READER)
            with self.assertRaises(pyodbc.Error):
                self.reader()
        finally:
            self.admin(DRIVER_RIGHT)
        self.reader().close()

    def test_a_password_changed_between_connects_decides_the_next(self):
        self.reader().close()
        self.admin("UPDATE User_ SET Password = 'n3w-reader' WHERE User_ID = '%s'" % READER)
        try:
            with self.assertRaises(pyodbc.Error) as refused:
                self.reader()
            self.assertIn("28000", str(refused.exception))
            c = self.reader("n3w-reader")
            try:
                rows = c.cursor().execute(
                    "SELECT User_ID, My_Session FROM Server_Table_9").fetchall()
                self.assertIn(READER, [r[0] for r in rows if r[1]])
            finally:
                c.close()
        finally:
            self.admin("UPDATE User_ SET Password = '%s' WHERE User_ID = '%s'"
                       % (READER_PW, READER))


if __name__ == "__main__":
    veldr_e2e.main()

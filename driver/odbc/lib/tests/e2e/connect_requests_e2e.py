"""The connect to the first row as an application sees it, through the driver
manager: how many request packets the engine executed for the session by the
time the first row of a lookup is in hand, and that the login and the
rights still decide as before: a wrong password is refused, and so is a
user without the right to use the driver (connect_no_users_e2e.py: a
database without users lets a connection in without credentials).

    connect_requests_e2e.py OUT-FOLDER local|server
"""
import unittest

import pyodbc

import veldr_e2e

# Packets of one connect up to the first row of a point lookup, counted by
# the engine for the session (the sessions table 2000000009, "Requests",
# read by the statement that asks, which counts itself): the open (0x15, the
# info, three properties), the login (the User, Member Of and Permission
# tables with their definitions, the login request), the company, the
# lookup's table and its row, and the query of the sessions table. Each
# table's definition is read once per connect; the open makes no login of
# its own, whose definitions the connection's login would throw away and
# read again (5 packets more).
MAX_PACKETS = 88


class ConnectRequests(veldr_e2e.ManagerTest):
    # BERT may log in but holds no role, so not the right to use the driver.
    TOOLS = (("add-user", "BERT", "--password", "bert-Pw1"),)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        c = cls.setup.connect()
        cur = c.cursor()
        cur.execute("CREATE TABLE Probe (No S32, Name STRING(30))")
        cur.executemany("INSERT INTO Probe (No, Name) VALUES (?, ?)",
                        [(i, "row %d" % i) for i in range(1, 6)])
        c.close()

    def probe(self, cur):
        return [tuple(r) for r in cur.execute("SELECT No, Name FROM Probe WHERE No = 3")]

    def own_packets(self, cur):
        rows = cur.execute("SELECT Requests, My_Session FROM Server_Table_9").fetchall()
        own = [r[0] for r in rows if r[1]]
        self.assertEqual(len(own), 1, rows)
        return own[0]

    def test_the_first_row_comes_within_few_packets(self):
        c = self.connect()
        try:
            cur = c.cursor()
            self.assertEqual(self.probe(cur), [(3, "row 3")])
            packets = self.own_packets(cur)
            self.assertLessEqual(packets, MAX_PACKETS)
            # A second connect of the process costs what the first did.
            c.close()
            c = self.connect()
            cur = c.cursor()
            self.assertEqual(self.probe(cur), [(3, "row 3")])
            self.assertEqual(self.own_packets(cur), packets)
        finally:
            c.close()

    def test_the_login_still_decides(self):
        with self.assertRaises(pyodbc.Error) as refused:
            self.connect(password="wrong")
        self.assertIn("28000", str(refused.exception))
        # After a refused connect the right credentials come in, with the
        # user's own name in the session.
        c = self.connect()
        try:
            rows = c.cursor().execute("SELECT User_ID, My_Session FROM Server_Table_9").fetchall()
            self.assertIn("ANNA", [r[0] for r in rows if r[1]])
        finally:
            c.close()

    def test_a_user_without_rights_is_refused(self):
        with self.assertRaises(pyodbc.Error):
            self.connect(user="BERT", password="bert-Pw1")
        self.connect().close()


if __name__ == "__main__":
    veldr_e2e.main()

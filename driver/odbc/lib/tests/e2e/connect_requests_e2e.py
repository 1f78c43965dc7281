"""The connect to the first row as an application sees it, through the driver
manager: how many request packets the engine executed for the session by the
time the first row of a lookup is in hand, and that the login and the
rights still decide as before: a wrong password is refused, and so is a
user without the right to use the driver (connect_no_users_e2e.py: a
database without users lets a connection in without credentials).

    connect_requests_e2e.py OUT-FOLDER local|server
"""
import pyodbc

import veldr_e2e

# Packets the engine counts for the session (the sessions table 2000000009,
# "Requests") by the time the query of that table has its rows: 48 to the
# first row of the lookup (the open 5: 0x15, the info, three properties; the
# login 22: the User, Member Of and Permission tables with their
# definitions, the login request; the company 6; the statement 14: its
# table's name found by a walk over the sample's tables, the definition, the
# table-data row; the fetch 1), and 40 for the query of the sessions table,
# whose name the walk finds after every table of the database. The open
# makes no login of its own: it read the User table and its definition
# (5 packets), which the connection's login threw away and read again.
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

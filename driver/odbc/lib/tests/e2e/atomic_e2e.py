#!/usr/bin/python3
"""Every INSERT, UPDATE and DELETE statement is one write transaction, seen
through the driver manager as clients see it: a statement that fails leaves
none of its rows changed, a client killed in the middle of a long UPDATE
leaves all rows or none changed, and many clients incrementing one counter
at once never fail and never lose an increment.

    atomic_e2e.py OUT-FOLDER local|server
"""
import os
import signal
import subprocess
import sys
import threading

import veldr_e2e

# Filled into Item before the tests, so that an UPDATE of every item is long
# enough to be killed in its middle.
FILLED_ITEMS = 5000

# A child that connects, runs its first UPDATE to the end (and prints how long
# it took), then on "go" runs the second one and prints "done".
LONG_UPDATE_CHILD = r"""
import sys, time, pyodbc
c = pyodbc.connect(sys.argv[1], autocommit=True)
cur = c.cursor()
start = time.monotonic()
cur.execute("UPDATE Item SET Description = 'first'")
print("took %f %d" % (time.monotonic() - start, cur.rowcount), flush=True)
sys.stdin.readline()
print("started", flush=True)
# One UPDATE of every row after the other until the kill, so that the kill
# lands inside one of them however fast or loaded the machine is.
i = 0
while True:
    cur.execute("UPDATE Item SET Description = 'second-%d'" % i)
    i += 1
"""

# A child that increments the counter COUNT times and prints the failures;
# with "prepared" the statement is prepared once and run again each time.
INCREMENT_CHILD = r"""
import sys, pyodbc
c = pyodbc.connect(sys.argv[1], autocommit=True)
cur = c.cursor()
failures = []
for _ in range(int(sys.argv[2])):
    try:
        if sys.argv[3] == "prepared":
            cur.execute("UPDATE Ctr SET N = N + ? WHERE Id = 1", 1)
        else:
            cur.execute("UPDATE Ctr SET N = N + 1 WHERE Id = 1")
        if cur.rowcount != 1:
            failures.append("rowcount %d" % cur.rowcount)
    except pyodbc.Error as e:
        failures.append(str(e))
print(len(failures), "|".join(failures[:3]), flush=True)
"""


class OneTransactionPerStatement(veldr_e2e.ManagerTest):

    TOOLS = (("fill", "--company", "DEMO", "--table", "50001", "--records", str(FILLED_ITEMS)),)

    def rows(self, sql):
        c = self.connect()
        try:
            return [tuple(r) for r in c.cursor().execute(sql).fetchall()]
        finally:
            c.close()

    def test_a_failing_statement_leaves_every_row_as_it_was(self):
        import pyodbc
        c = self.connect()
        cur = c.cursor()
        cur.execute("CREATE TABLE PartU (Id S32, V STRING(10))")
        for i in (1, 2, 5):
            cur.execute("INSERT INTO PartU (Id, V) VALUES (?, 'old')", i)
        before = [(1, "old"), (2, "old"), (5, "old")]
        # 1 moves to 4, then 2 meets 5: nothing of the statement stays.
        with self.assertRaises(pyodbc.Error) as e:
            cur.execute("UPDATE PartU SET Id = Id + 3, V = 'new'")
        self.assertIn("already exists", str(e.exception))
        self.assertEqual([tuple(r) for r in cur.execute("SELECT Id, V FROM PartU")], before)
        with self.assertRaises(pyodbc.Error):
            cur.execute("INSERT INTO PartU (Id, V) VALUES (2, 'dup')")
        # What succeeds is kept whole.
        cur.execute("UPDATE PartU SET Id = Id + 10, V = 'new'")
        self.assertEqual(cur.rowcount, 3)
        self.assertEqual([tuple(r) for r in cur.execute("SELECT Id, V FROM PartU")],
                         [(11, "new"), (12, "new"), (15, "new")])
        cur.execute("DROP TABLE PartU")
        c.close()

    def test_a_client_killed_during_a_long_update_leaves_all_rows_or_none(self):
        total = self.rows("SELECT COUNT(*) FROM Item")[0][0]
        self.assertGreaterEqual(total, FILLED_ITEMS)
        child = subprocess.Popen(
            [sys.executable, "-c", LONG_UPDATE_CHILD, self.setup.connection_string()],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            took, changed = child.stdout.readline().split()[1:]
            self.assertEqual(int(changed), total)
            child.stdin.write("go\n")
            child.stdin.flush()
            self.assertEqual(child.stdout.readline().strip(), "started")
            # Killed after half as long as one UPDATE of every row takes.
            threading.Event().wait(float(took) / 2)
            child.send_signal(signal.SIGKILL)
            child.wait(30)
            rest = child.stdout.read()
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stdin.close()
            child.stdout.close()
            child.stderr.close()
        self.assertEqual(child.returncode, -signal.SIGKILL, rest)
        # Every row carries the value of one statement: the one the kill
        # broke into left none of its rows changed.
        counts = dict(self.rows("SELECT Description, COUNT(*) FROM Item GROUP BY Description"))
        self.assertEqual(len(counts), 1, counts)
        self.assertEqual(list(counts.values()), [total])

    def test_many_clients_increment_one_counter_without_failure_or_loss(self):
        c = self.connect()
        c.cursor().execute("CREATE TABLE Ctr (Id S32, N S32)")
        c.cursor().execute("INSERT INTO Ctr (Id, N) VALUES (1, 0)")
        c.close()
        each = 5
        if veldr_e2e.MODE == "server":
            # 32 client processes, each a session of its own on the server;
            # half of them run one prepared statement again and again.
            clients = 32
            children = [subprocess.Popen(
                [sys.executable, "-c", INCREMENT_CHILD, self.setup.connection_string(), str(each),
                 "prepared" if i % 2 else "direct"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for i in range(clients)]
            outcomes = []
            for p in children:
                out, err = p.communicate(timeout=300)
                outcomes.append((p.returncode, out.strip(), err[-500:]))
            for rc, out, err in outcomes:
                self.assertEqual((rc, out.split(" ")[0]), (0, "0"), out + err)
        else:
            # The database file belongs to one process: its connections share it.
            clients = 8
            failures = []

            def increment():
                conn = self.connect()
                cur = conn.cursor()
                for _ in range(each):
                    try:
                        cur.execute("UPDATE Ctr SET N = N + 1 WHERE Id = 1")
                    except Exception as e:  # noqa: BLE001 - every failure counts
                        failures.append(str(e))
                conn.close()

            threads = [threading.Thread(target=increment) for _ in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(300)
            self.assertEqual(failures, [])
        self.assertEqual(self.rows("SELECT N FROM Ctr WHERE Id = 1"), [(clients * each,)])


if __name__ == "__main__":
    veldr_e2e.main()

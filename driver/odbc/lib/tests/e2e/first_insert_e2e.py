"""The first INSERTs of several sessions at once into a table that another
session has just created: every one of them goes in (none fails with a
changed definition). Sessions of several processes meet only at a server (a
local database file is open in one process at a time).

    first_insert_e2e.py OUT-FOLDER local|server   (runs in server mode)
"""
import os
import subprocess
import sys
import textwrap
import time
import unittest

import veldr_e2e

SESSIONS = 8
ROUNDS = 4

# One session: connects, then per round waits for the go file and inserts
# its row into that round's table; prints "ok" or the error per round.
CHILD = textwrap.dedent("""
    import os, sys, time, pyodbc
    folder, number, rounds, conn_str = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    c = pyodbc.connect(conn_str, autocommit=True)
    c.setdecoding(pyodbc.SQL_CHAR, encoding="cp1252")
    c.setencoding(encoding="cp1252")
    cur = c.cursor()
    open(os.path.join(folder, "ready%d" % number), "w").close()
    for r in range(rounds):
        go = os.path.join(folder, "go%d" % r)
        deadline = time.time() + 60
        while not os.path.exists(go) and time.time() < deadline:
            time.sleep(0.001)
        try:
            cur.execute("INSERT INTO Race%d (Id, Who) VALUES (?, ?)" % r, number, "s%d" % number)
            print("ok", flush=True)
        except pyodbc.Error as e:
            print("failed: %s" % e, flush=True)
    c.close()
""")


class FirstInsert(veldr_e2e.ManagerTest):
    @classmethod
    def setUpClass(cls):
        if veldr_e2e.MODE != "server":
            raise unittest.SkipTest("sessions of several processes meet at a server")
        super().setUpClass()

    def test_first_inserts_of_many_sessions_into_a_new_table_all_go_in(self):
        folder = self.setup.folder
        children = [subprocess.Popen(
            [sys.executable, "-c", CHILD, folder, str(n), str(ROUNDS),
             self.setup.connection_string()],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for n in range(SESSIONS)]
        try:
            deadline = time.time() + 120
            while time.time() < deadline and not all(
                    os.path.exists(os.path.join(folder, "ready%d" % n)) for n in range(SESSIONS)):
                if any(p.poll() is not None for p in children):
                    break
                time.sleep(0.01)
            maker = self.connect()
            for r in range(ROUNDS):
                maker.cursor().execute("CREATE TABLE Race%d (Id S32, Who STRING(10))" % r)
                open(os.path.join(folder, "go%d" % r), "w").close()
            outputs = [p.communicate(timeout=120) for p in children]
        finally:
            for p in children:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        for n, (out, err) in enumerate(outputs):
            self.assertEqual(out.split("\n")[:ROUNDS], ["ok"] * ROUNDS,
                             "session %d: %s %s" % (n, out, err))
        cur = maker.cursor()
        for r in range(ROUNDS):
            cur.execute("SELECT Id FROM Race%d ORDER BY Id" % r)
            self.assertEqual([row[0] for row in cur.fetchall()], list(range(SESSIONS)))
        maker.close()


if __name__ == "__main__":
    veldr_e2e.main()

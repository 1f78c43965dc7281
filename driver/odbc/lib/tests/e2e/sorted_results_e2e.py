"""Sorted, grouped and de-duplicated results through the driver manager:
ORDER BY, DISTINCT, GROUP BY and OR branches give the known answers (ties,
long and empty texts, negative amounts, two tables), whether the rows come
back as the statement's scan found them or are read again at fetch because
this process wrote in between; the session's own write between execute and
fetch is seen, and so are another connection's and (through the server)
another process's: a changed row shows its new values, a deleted one fails
the fetch at its place, and a write in the middle of the fetch shows in the
rows a few hundred after it at the latest.

    sorted_results_e2e.py OUT-FOLDER local|server
"""
import subprocess
from collections import defaultdict
from decimal import Decimal

import pyodbc

import veldr_e2e

CITIES = ["oslo", "bergen", "aarhus", "malmo", "", "oslo"]


def row(no):
    # Names: ties every 7 rows, some empty, some long (60 characters).
    if no % 13 == 0:
        name = ""
    elif no % 11 == 0:
        name = ("long%02d" % (no % 5)) * 10
    else:
        name = "name%d" % (no % 7)
    amount = Decimal(((no * 37) % 41) - 20) / 4
    return (no, name, CITIES[no % len(CITIES)], amount)


ROWS = [row(no) for no in range(1, 301)]
TAGS = [(no, "tag%d" % (no % 4)) for no in range(1, 301, 3)]


class SortedResults(veldr_e2e.ManagerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        c = cls.setup.connect()
        cur = c.cursor()
        cur.execute("CREATE TABLE Sorted (No S32, Name STRING(60), City STRING(20), "
                    "Amount BCD(15,2))")
        cur.executemany("INSERT INTO Sorted (No, Name, City, Amount) VALUES (?, ?, ?, ?)", ROWS)
        cur.execute("CREATE TABLE Tags (No S32, Tag STRING(10))")
        cur.executemany("INSERT INTO Tags (No, Tag) VALUES (?, ?)", TAGS)
        c.close()

    def cases(self):
        names = {no: name for no, name, _, _ in ROWS}
        groups = defaultdict(lambda: [0, Decimal(0)])
        for _, _, city, amount in ROWS:
            groups[city][0] += 1
            groups[city][1] += amount
        return [
            ("SELECT No, Name, City, Amount FROM Sorted ORDER BY City, No",
             sorted(ROWS, key=lambda r: (r[2], r[0])), True),
            ("SELECT No, Name FROM Sorted ORDER BY Name DESC, No",
             [(r[0], r[1]) for r in sorted(sorted(ROWS, key=lambda r: r[0]),
                                           key=lambda r: r[1], reverse=True)], True),
            ("SELECT Amount, No FROM Sorted WHERE No > 50 ORDER BY Amount, No",
             sorted((r[3], r[0]) for r in ROWS if r[0] > 50), True),
            ("SELECT Sorted.No, Tags.Tag, Sorted.Name FROM Sorted, Tags "
             "WHERE Sorted.No = Tags.No ORDER BY Tags.Tag, Sorted.No",
             sorted(((no, tag, names[no]) for no, tag in TAGS), key=lambda r: (r[1], r[0])),
             True),
            ("SELECT DISTINCT City FROM Sorted ORDER BY City",
             [(c,) for c in sorted(set(CITIES))], True),
            ("SELECT DISTINCT Name FROM Sorted WHERE No < 100",
             sorted({(r[1],) for r in ROWS if r[0] < 100}), False),
            ("SELECT City, COUNT(*), SUM(Amount) FROM Sorted GROUP BY City",
             sorted((c, n, s) for c, (n, s) in groups.items()), False),
            ("SELECT No, Name FROM Sorted WHERE No = 5 OR No = 260 OR City = 'malmo'",
             sorted((r[0], r[1]) for r in ROWS if r[0] in (5, 260) or r[2] == "malmo"), False),
        ]

    @staticmethod
    def plain(rows):
        return [tuple(Decimal(str(v)) if isinstance(v, (float, Decimal)) else v for v in r)
                for r in rows]

    def test_known_answers_kept_and_read_again(self):
        c = self.connect()
        try:
            cur, other = c.cursor(), c.cursor()
            for sql, expected, ordered in self.cases():
                for write_between in (False, True):
                    with self.subTest(sql=sql, write_between=write_between):
                        cur.execute(sql)
                        if write_between:
                            # A write that changes no row: the rows are read again.
                            other.execute("UPDATE Sorted SET Name = 'x' WHERE No = -1")
                        got = self.plain(cur.fetchall())
                        if not ordered:
                            got.sort()
                        self.assertEqual(got, self.plain(expected))
        finally:
            c.close()

    def test_the_sessions_own_write_between_execute_and_fetch_is_seen(self):
        c = self.connect()
        try:
            cur, other = c.cursor(), c.cursor()
            cur.execute("SELECT No, Name FROM Sorted WHERE No <= 20 ORDER BY City, No")
            first = cur.fetchone()
            other.execute("UPDATE Sorted SET Name = 'seen' WHERE No = 8")
            rest = cur.fetchall()
            names = dict([tuple(first)] + [tuple(r) for r in rest])
            self.assertEqual(names[8], "seen")
            self.assertEqual(len(names), 20)
        finally:
            c.cursor().execute("UPDATE Sorted SET Name = ? WHERE No = 8", row(8)[1])
            c.close()

    @staticmethod
    def isql(sql):
        return subprocess.run(["isql", "-b", veldr_e2e.DSN, "ANNA", veldr_e2e.PASSWORD],
                              input=sql, capture_output=True, text=True, timeout=120)

    def writers(self):
        """Ways another writer changes rows: (label, function of the SQL lines)."""
        def connection(sql):
            other = self.connect()
            try:
                for line in sql.splitlines():
                    other.cursor().execute(line)
            finally:
                other.close()

        def process(sql):
            r = self.isql(sql)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        found = [("another connection", connection)]
        # Another process reaches the file only through the server.
        if veldr_e2e.MODE == "server":
            found.append(("another process", process))
        return found

    def restore(self, c, numbers):
        cur = c.cursor()
        cur.execute("DELETE FROM Sorted WHERE No IN (%s)" % ", ".join(map(str, numbers)))
        cur.executemany("INSERT INTO Sorted (No, Name, City, Amount) VALUES (?, ?, ?, ?)",
                        [row(no) for no in numbers])

    def test_another_writer_between_execute_and_fetch_is_seen(self):
        c = self.connect()
        try:
            for label, write in self.writers():
                with self.subTest(writer=label):
                    cur = c.cursor()
                    cur.execute("SELECT No, Name FROM Sorted WHERE No <= 30 ORDER BY Name, No")
                    write("UPDATE Sorted SET Name = 'later' WHERE No = 9\n"
                          "DELETE FROM Sorted WHERE No = 10\n")
                    # The rows in the order the execute sorted them, each
                    # found again: No 9 with its new name, and the fetch of
                    # No 10, which is gone, fails there.
                    order = sorted(((r[0], r[1]) for r in ROWS if r[0] <= 30),
                                   key=lambda r: (r[1], r[0]))
                    before = [(no, "later" if no == 9 else name)
                              for no, name in order[:[no for no, _ in order].index(10)]]
                    got = [tuple(cur.fetchone()) for _ in before]
                    self.assertEqual(got, before)
                    with self.assertRaises(pyodbc.Error):
                        cur.fetchone()
                    cur.close()
                    # A new execution sees the writes as well.
                    cur = c.cursor()
                    cur.execute("SELECT No, Name FROM Sorted WHERE No = 9 OR No = 10 ORDER BY Name")
                    self.assertEqual([tuple(x) for x in cur.fetchall()], [(9, "later")])
                    self.restore(c, [9, 10])
        finally:
            self.restore(c, [9, 10])
            c.close()

    def test_another_writer_during_the_fetch_is_seen_a_few_hundred_rows_later(self):
        c = self.connect()
        try:
            for label, write in self.writers():
                with self.subTest(writer=label):
                    cur = c.cursor()
                    cur.execute("SELECT No, Name FROM Sorted ORDER BY Name, No")
                    order = sorted(((r[0], r[1]) for r in ROWS), key=lambda r: (r[1], r[0]))
                    self.assertEqual(tuple(cur.fetchone()), order[0])
                    last = order[-1][0]
                    write("UPDATE Sorted SET Name = 'later' WHERE No = %d\n" % last)
                    got = [tuple(x) for x in cur.fetchall()]
                    self.assertEqual(len(got), len(order) - 1)
                    self.assertEqual(got[-1], (last, "later"))
                    # The rest keep the order the execute sorted them in.
                    self.assertEqual([r[0] for r in got], [r[0] for r in order[1:]])
                    cur.close()
                    self.restore(c, [last])
        finally:
            self.restore(c, [ROWS[-1][0]])
            c.close()


if __name__ == "__main__":
    veldr_e2e.main()

"""Sorted results served from the records the statement's scan kept, through
the driver manager: for every type of column a table without BLOBs can have
(long texts, codes, decimals, dates, times, booleans, options) the rows are
the same whether they come back from the kept copies, are read again
because a write came between execute and fetch, or are read again because
the copies ran over their budget (VELDR_KEPT_RECORDS_BUDGET, which a test
may set lower than the driver's own); past the budget the rows beyond it
cost a request each, within it the fetch takes few.

    kept_records_e2e.py OUT-FOLDER local|server
"""
import datetime
import os
from decimal import Decimal

import veldr_e2e

COUNT = 600
BUDGET = "VELDR_KEPT_RECORDS_BUDGET"


def row(no):
    # Long texts of 100 to 248 characters, some empty (the rows take more
    # than one chunk of the copies, so that a budget cuts them); ties in
    # the sort columns; negative and zero decimals; dates, times and
    # options left empty now and then.
    text = "" if no % 17 == 0 else ("t%03d" % (no % 40)) * (25 + no % 38)
    return (no, text[:250], "C%d" % (no % 9) if no % 5 else "",
            Decimal((no * 7919) % 200001 - 100000) / 100, Decimal(no % 13 - 6) / 1000,
            datetime.date(1990 + no % 40, 1 + no % 12, 1 + no % 28),
            datetime.time(no % 24, no % 60, (no * 7) % 60), no % 3 == 0, no % 4,
            "short %d" % (no % 11))


ROWS = [row(no) for no in range(1, COUNT + 1)]
COLUMNS = "No, Long_Text, Code, Amount, Rate, Day, At, Flag, Kind, Short"
ORDERS = [
    ("Long_Text DESC, No", lambda r: r[0], lambda r: r[1], True),
    ("Amount, No", lambda r: (r[3], r[0]), None, False),
    ("Day, At, No", lambda r: (r[5], r[6], r[0]), None, False),
]


class KeptRecords(veldr_e2e.ManagerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        c = cls.setup.connect()
        cur = c.cursor()
        cur.execute("CREATE TABLE Typed (No S32, Long_Text STRING(250), Code CODE(20), "
                    "Amount BCD(15,2), Rate BCD(15,5), Day DATE, At TIME, Flag BOOL, "
                    "Kind OPTION, Short STRING(30))")
        cur.executemany("INSERT INTO Typed (%s) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" % COLUMNS,
                        ROWS)
        c.close()

    def tearDown(self):
        os.environ.pop(BUDGET, None)

    @staticmethod
    def plain(rows):
        return [tuple(Decimal(str(v)) if isinstance(v, (float, Decimal)) else
                      bool(v) if isinstance(v, bool) else v for v in r) for r in rows]

    def expected(self, first, second, reverse):
        rows = sorted(ROWS, key=first)
        if second is not None:
            rows = sorted(rows, key=second, reverse=reverse)
        # An option comes back as its caption (the data source's OPT = Text):
        # that of a plain scan, which reads the records as they are stored.
        c = self.connect()
        try:
            kinds = dict(tuple(r) for r in c.cursor().execute("SELECT No, Kind FROM Typed"))
        finally:
            c.close()
        return self.plain([r[:8] + (kinds[r[0]],) + r[9:] for r in rows])

    def fetch(self, cur, other, order, write_between):
        cur.execute("SELECT %s FROM Typed ORDER BY %s" % (COLUMNS, order))
        if write_between:
            # A write that changes no row: every row is read again.
            other.execute("UPDATE Typed SET Short = 'x' WHERE No = -1")
        return self.plain(cur.fetchall())

    def test_every_type_comes_back_alike_kept_read_again_and_past_the_budget(self):
        c = self.connect()
        try:
            cur, other = c.cursor(), c.cursor()
            for order, first, second, reverse in ORDERS:
                expected = self.expected(first, second, reverse)
                for budget in (None, "100000", "0"):
                    for write_between in (False, True):
                        with self.subTest(order=order, budget=budget,
                                          write_between=write_between):
                            if budget is None:
                                os.environ.pop(BUDGET, None)
                            else:
                                os.environ[BUDGET] = budget
                            got = self.fetch(cur, other, order, write_between)
                            self.assertEqual(got, expected)
        finally:
            c.close()

    def own_requests(self, cur):
        rows = cur.execute("SELECT Requests, My_Session FROM Server_Table_9").fetchall()
        return [r[0] for r in rows if r[1]][0]

    def fetch_requests(self, cur):
        """The requests of one sorted fetch of every row, less those of the
        sessions table's own query (asked twice in a row to learn them)."""
        first = self.own_requests(cur)
        query = self.own_requests(cur) - first
        before = self.own_requests(cur)
        rows = cur.execute("SELECT No, Short FROM Typed ORDER BY Short, No").fetchall()
        self.assertEqual(len(rows), COUNT)
        return self.own_requests(cur) - before - query

    def test_past_the_budget_the_rows_are_read_again_one_request_each(self):
        c = self.connect()
        try:
            cur = c.cursor()
            kept = self.fetch_requests(cur)
            os.environ[BUDGET] = "0"
            read_again = self.fetch_requests(cur)
            self.assertGreaterEqual(read_again, COUNT)
            self.assertLess(kept, COUNT // 4)
        finally:
            c.close()


if __name__ == "__main__":
    veldr_e2e.main()

#!/usr/bin/python3
"""The client call log through the unixODBC driver manager, locally or
through veldr-server: with the data source's CL = Yes a SELECT leaves its
entries in the call log's table (the request, the table it read, the reply's
counters), readable with SELECT; without it the table stays empty.

    diagnostics_e2e.py OUT-FOLDER local|server
"""
import veldr_e2e

CUSTOMER = 50000


def log_rows(cursor):
    cursor.execute("SELECT Entry_No_, Line_No_, Number, Text FROM Client_Call_Log")
    return [tuple(r) for r in cursor.fetchall()]


class CallLog(veldr_e2e.ManagerTest):

    def connect_logging(self):
        import pyodbc
        c = pyodbc.connect(self.setup.connection_string() + ";CallLog=Yes", autocommit=True)
        c.setdecoding(pyodbc.SQL_CHAR, encoding="cp1252")
        c.setencoding(encoding="cp1252")
        return c

    def test_off_keeps_nothing_and_on_keeps_each_request(self):
        # Off (the data source does not ask for it): nothing is kept.
        c = self.connect()
        cur = c.cursor()
        cur.execute("SELECT Name FROM Customer").fetchall()
        self.assertEqual(log_rows(cur), [])
        c.close()

        # CallLog=Yes: a SELECT leaves its entries.
        c = self.connect_logging()
        cur = c.cursor()
        names = [r[0] for r in cur.execute("SELECT Name FROM Customer").fetchall()]
        self.assertTrue(names)
        rows = log_rows(cur)
        self.assertTrue(rows)
        entries = {r[0] for r in rows}
        # Every entry starts at line 1 and its lines follow one another; the
        # read of Customer names its table.
        for entry in entries:
            lines = sorted(r[1] for r in rows if r[0] == entry)
            self.assertEqual(lines, list(range(1, len(lines) + 1)))
        self.assertIn((CUSTOMER, "Customer"), {(r[2], r[3]) for r in rows})
        # A later read adds entries after those.
        cur.execute("SELECT COUNT(*) FROM Customer").fetchall()
        self.assertGreater(max(r[0] for r in log_rows(cur)), max(entries))
        c.close()


if __name__ == "__main__":
    veldr_e2e.main()

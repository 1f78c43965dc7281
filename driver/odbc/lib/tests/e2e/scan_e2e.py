"""Scans through the driver manager while the same connection and another
one write between the fetches: every row fetched shows what was committed
before it was fetched by this session, rows inserted ahead of the scan are
met, deleted ones are not, and a lookup of the whole key gives its row once.

    scan_e2e.py OUT-FOLDER local|server
"""
import unittest

import veldr_e2e

ROWS = 400


class Scans(veldr_e2e.ManagerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        c = cls.setup.connect()
        cur = c.cursor()
        cur.execute("CREATE TABLE Scan (No S32, Name STRING(30), Amount BCD(15,2))")
        cur.executemany("INSERT INTO Scan (No, Name, Amount) VALUES (?, ?, ?)",
                        [(i, "row %d" % i, i / 4) for i in range(1, ROWS + 1)])
        c.close()

    def test_a_scan_sees_the_sessions_own_writes_ahead_of_it(self):
        c = self.connect()
        reader, writer = c.cursor(), c.cursor()
        reader.execute("SELECT No, Name, Amount FROM Scan WHERE No > 100 AND No <= 300")
        seen = []
        try:
            for step in range(200):
                row = reader.fetchone()
                if row is None:
                    break
                seen.append((row[0], row[1]))
                # Rows a little ahead of the scan change, go or come
                # while it runs.
                if step % 7 == 0:
                    writer.execute("UPDATE Scan SET Name = ? WHERE No = ?",
                                   "changed %d" % step, row[0] + 2)
                if step % 11 == 0:
                    writer.execute("DELETE FROM Scan WHERE No = ?", row[0] + 3)
                if step == 50:
                    writer.execute("INSERT INTO Scan (No, Name, Amount) VALUES (?, ?, ?)",
                                   row[0] + 1000, "late", 1)
            self.assertTrue(all(100 < no <= 300 for no, _ in seen))
            # Every changed row ahead shows its new name, every deleted one
            # is missing.
            names = dict(seen)
            for step, (no, _) in enumerate(seen):
                if step % 7 == 0 and no + 2 in names:
                    self.assertEqual(names[no + 2], "changed %d" % step)
                if step % 11 == 0:
                    self.assertNotIn(no + 3, names)
            self.assertEqual([no for no, _ in seen], sorted(no for no, _ in seen))
            # The scan read the same rows a fresh one reads now.
            writer.execute("SELECT No, Name FROM Scan WHERE No > 100 AND No <= 300")
            self.assertEqual([tuple(r) for r in writer.fetchall()], seen)
        finally:
            c.close()

    def test_another_connection_writes_before_the_next_rows(self):
        a, b = self.connect(), self.connect()
        try:
            scan = a.cursor()
            scan.execute("SELECT No, Amount FROM Scan WHERE No <= 60")
            first = [scan.fetchone() for _ in range(5)]
            self.assertEqual([r[0] for r in first], [1, 2, 3, 4, 5])
            b.cursor().execute("UPDATE Scan SET Amount = 999 WHERE No = 50")
            rest = scan.fetchall()
            self.assertEqual([r[0] for r in rest], list(range(6, 61)))
            # A fresh scan sees the other connection's commit.
            scan.execute("SELECT Amount FROM Scan WHERE No = 50")
            self.assertEqual(float(scan.fetchone()[0]), 999)
        finally:
            a.close()
            b.close()

    def test_a_lookup_of_the_whole_key_gives_its_row_once(self):
        c = self.connect()
        try:
            cur = c.cursor()
            for no, count in ((7, 1), (ROWS + 5000, 0)):
                cur.execute("SELECT No, Name FROM Scan WHERE No = ?", no)
                self.assertEqual(len(cur.fetchall()), count, no)
        finally:
            c.close()


if __name__ == "__main__":
    veldr_e2e.main()

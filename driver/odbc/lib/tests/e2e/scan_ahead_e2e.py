"""Long scans through the driver manager, whose batches grow to their top
(and through the server are asked for ahead while the rows are fetched),
with writes of the same connection and of another one between the fetches:
every row shows what was committed before its batch was read, rows the
session changed, deleted or inserted ahead of the scan are met as they are
now, and a scan left half-way leaves the connection working.

    scan_ahead_e2e.py OUT-FOLDER local|server
"""
import unittest

import veldr_e2e

ROWS = 2000


class ScansAhead(veldr_e2e.ManagerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            c = cls.setup.connect()
            cur = c.cursor()
            cur.execute("CREATE TABLE Ahead (No S32, Name STRING(30), Amount BCD(15,2))")
            cur.executemany("INSERT INTO Ahead (No, Name, Amount) VALUES (?, ?, ?)",
                            [(i, "row %d" % i, i / 4) for i in range(1, ROWS + 1)])
            c.close()
        except BaseException:
            # tearDownClass does not run after a failed setUpClass: the
            # server goes here.
            cls.setup.close()
            raise

    def fresh(self, cursor, where=""):
        cursor.execute("SELECT No, Name FROM Ahead " + where)
        return [tuple(r) for r in cursor.fetchall()]

    def test_a_long_scan_with_writes_of_both_connections_between_its_rows(self):
        a, b = self.connect(), self.connect()
        try:
            reader, writer, other = a.cursor(), a.cursor(), b.cursor()
            reader.execute("SELECT No, Name FROM Ahead")
            seen = []
            changed, deleted, theirs = {}, set(), {}
            step = 0
            while True:
                row = reader.fetchone()
                if row is None:
                    break
                no = row[0]
                seen.append((no, row[1]))
                step += 1
                # The session's own writes, a little ahead of the scan: each
                # drops whatever was read or asked for ahead.
                if step % 97 == 0 and no + 5 <= ROWS:
                    writer.execute("UPDATE Ahead SET Name = ? WHERE No = ?",
                                   "mine %d" % step, no + 5)
                    changed[no + 5] = "mine %d" % step
                if step % 301 == 0 and no + 7 <= ROWS:
                    writer.execute("DELETE FROM Ahead WHERE No = ?", no + 7)
                    deleted.add(no + 7)
                if step % 211 == 0:
                    # A read of another statement of the same connection.
                    writer.execute("SELECT COUNT(*) FROM Ahead WHERE No <= 10")
                    self.assertEqual(writer.fetchone()[0], 10)
                # The other connection's commits far enough ahead that no
                # batch in hand or asked for can hold them yet.
                if step % 401 == 0 and no + 1200 <= ROWS:
                    other.execute("UPDATE Ahead SET Name = ? WHERE No = ?",
                                  "theirs %d" % step, no + 1200)
                    theirs[no + 1200] = "theirs %d" % step
            nos = [n for n, _ in seen]
            self.assertEqual(nos, sorted(nos))
            self.assertEqual(len(nos), ROWS - len(deleted))
            self.assertFalse(deleted & set(nos))
            names = dict(seen)
            for no, name in list(changed.items()) + list(theirs.items()):
                if no not in deleted:
                    self.assertEqual(names[no], name, no)
            # The scan read what a fresh one reads now.
            self.assertEqual(self.fresh(writer), seen)
        finally:
            a.close()
            b.close()

    def test_a_scan_left_half_way_leaves_the_connection_working(self):
        a = self.connect()
        try:
            scan, other = a.cursor(), a.cursor()
            scan.execute("SELECT No FROM Ahead WHERE No <= 1900")
            for _ in range(900):
                self.assertIsNotNone(scan.fetchone())
            # Another statement while a batch may be out ahead, then the
            # scan is dropped before its end.
            self.assertEqual(self.fresh(other, "WHERE No = 3")[0][0], 3)
            scan.close()
            other.execute("UPDATE Ahead SET Name = 'again' WHERE No = 1999")
            self.assertEqual(self.fresh(other, "WHERE No = 1999"), [(1999, "again")])
            # (the other test may have deleted some rows)
            expected = [no for no, _ in self.fresh(other) if 1000 < no <= 1600]
            self.assertGreater(len(expected), 500)
            other.execute("SELECT No FROM Ahead WHERE No > 1000 AND No <= 1600")
            self.assertEqual([r[0] for r in other.fetchall()], expected)
        finally:
            a.close()


if __name__ == "__main__":
    veldr_e2e.main()

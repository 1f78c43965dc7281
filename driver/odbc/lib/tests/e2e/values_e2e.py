#!/usr/bin/python3
"""Values a pyodbc client hands the driver that it must not change without a
word: a statement text or a text parameter with NUL characters is refused, a
fraction written to an Integer column is stored cut and reported (01S07),
locally or through veldr-server.

    values_e2e.py OUT-FOLDER local|server
"""
import veldr_e2e


class ValuesAreNotChangedWithoutAWord(veldr_e2e.ManagerTest):

    def test_a_text_holding_a_nul_is_refused_and_nothing_is_written(self):
        import pyodbc
        c = self.connect()
        cur = c.cursor()
        for description in ("Bell\x00 and more", "\x00" * 100000):
            with self.assertRaises(pyodbc.Error) as e:
                cur.execute("INSERT INTO Item (No_, Description) VALUES (?, ?)", "E2E-NUL",
                            description)
            # The driver says 22005; the manager gives ODBC 3 clients its 22018.
            self.assertIn(e.exception.args[0], ("22005", "22018"), e.exception)
            self.assertIsNone(
                cur.execute("SELECT No_ FROM Item WHERE No_ = 'E2E-NUL'").fetchone())
        c.close()

    def test_a_nul_inside_the_statement_text_is_refused(self):
        import pyodbc
        c = self.connect()
        cur = c.cursor()
        items = cur.execute("SELECT COUNT(*) FROM Item").fetchone()[0]
        with self.assertRaises(pyodbc.Error) as e:
            cur.execute("SELECT No_ FROM Item\x00 DELETE FROM Item")
        # 37000 from the driver, 42000 as the manager names it for ODBC 3.
        self.assertIn(e.exception.args[0], ("37000", "42000"), e.exception)
        self.assertEqual(cur.execute("SELECT COUNT(*) FROM Item").fetchone()[0], items)
        c.close()

    def test_a_fraction_into_an_integer_column_is_cut_and_reported(self):
        c = self.connect()
        cur = c.cursor()
        cur.execute("INSERT INTO Item (No_, Description, Inventory) VALUES (?, ?, ?)",
                    "E2E-FR", "Fraction", 5.7)
        self.assertEqual(cur.rowcount, 1)
        self.assertIn("01S07", " ".join(m[0] for m in cur.messages))
        self.assertEqual(
            cur.execute("SELECT Inventory FROM Item WHERE No_ = 'E2E-FR'").fetchone()[0], 5)
        cur.execute("UPDATE Item SET Inventory = 8.0 WHERE No_ = 'E2E-FR'")
        self.assertEqual(cur.messages, [])
        cur.execute("DELETE FROM Item WHERE No_ = 'E2E-FR'")
        c.close()


if __name__ == "__main__":
    veldr_e2e.main()

#!/usr/bin/python3
"""The driver through the unixODBC driver manager, as clients use it: isql
and pyodbc on a database made by the database tool (veldr_e2e.py), locally
or through veldr-server.

    odbc_e2e.py OUT-FOLDER local|server
"""
import os
import subprocess

import veldr_e2e
from veldr_e2e import PASSWORD


class ThroughTheManager(veldr_e2e.ManagerTest):

    def test_isql_runs_statements_and_lists_tables(self):
        sql = ("SELECT COUNT(*) FROM Customer\n"
               "SELECT No_, Name FROM Customer WHERE No_ = 'C00001'\n")
        r = subprocess.run(["isql", "-b", "-v", "E2E", "ANNA", PASSWORD], input=sql,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("C00001", r.stdout)
        r = subprocess.run(["isql", "-b", "E2E", "ANNA", PASSWORD], input="help\n",
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for table in ("Customer", "Item", "Sales_Header", "Sales_Line"):
            self.assertIn(table, r.stdout)

    def test_select_with_parameters_and_changes_with_rowcounts(self):
        c = self.connect()
        cur = c.cursor()
        rows = cur.execute("SELECT No_, Name, City FROM Customer WHERE City = ? ORDER BY No_",
                           "Aarhus").fetchall()
        direct = cur.execute("SELECT COUNT(*) FROM Customer WHERE City = 'Aarhus'").fetchone()[0]
        self.assertEqual(len(rows), direct)
        self.assertEqual([r[0] for r in rows], sorted(r[0] for r in rows))

        cur.execute("INSERT INTO Item (No_, Description, Unit_Price, Inventory) VALUES (?, ?, ?, ?)",
                    "E2E-1", "Müller bike", 12.5, 4)
        self.assertEqual(cur.rowcount, 1)
        row = cur.execute("SELECT Description, Unit_Price, Inventory FROM Item WHERE No_ = ?",
                          "E2E-1").fetchone()
        self.assertEqual((row[0], float(row[1]), row[2]), ("Müller bike", 12.5, 4))
        cur.execute("UPDATE Item SET Inventory = Inventory + 1 WHERE No_ LIKE 'E2E-%'")
        self.assertEqual(cur.rowcount, 1)
        cur.execute("DELETE FROM Item WHERE No_ = ?", "E2E-1")
        self.assertEqual(cur.rowcount, 1)
        self.assertIsNone(cur.execute("SELECT No_ FROM Item WHERE No_ = 'E2E-1'").fetchone())
        c.close()

    def test_catalog_and_type_information(self):
        c = self.connect()
        cur = c.cursor()
        # Catalog results name their columns as ODBC does: read them by name.
        tables = [t.table_name for t in cur.tables()]
        self.assertIn("Customer", tables)
        columns = [col.column_name for col in cur.columns(table="Customer")]
        self.assertEqual(columns[:3], ["No_", "Name", "City"])
        stats = [s.column_name for s in cur.statistics("Sales_Line") if s.column_name]
        self.assertEqual(stats, ["Document_No_", "Line_No_"])
        types = [t.type_name for t in cur.getTypeInfo()]
        self.assertIn("STRING", types)
        c.close()

    def test_errors_carry_their_sqlstate_and_text(self):
        import pyodbc
        c = self.connect()
        with self.assertRaises(pyodbc.Error) as e:
            c.cursor().execute("SELECT Nothing FROM Customer")
        self.assertRegex(str(e.exception), r"\[\w{5}\]|\('\w{5}'")
        with self.assertRaises(pyodbc.Error):
            pyodbc.connect("DSN=E2E;UID=ANNA;PWD=wrong")
        c.close()

    def test_no_password_is_written_or_returned(self):
        c = self.connect()
        c.close()
        for name in ("odbc.ini", "odbcinst.ini"):
            with open(os.path.join(self.setup.folder, name)) as f:
                self.assertNotIn(PASSWORD, f.read())
        for root, _, files in os.walk(self.setup.folder):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    self.assertNotIn(PASSWORD.encode(), f.read(), os.path.join(root, name))


if __name__ == "__main__":
    veldr_e2e.main()

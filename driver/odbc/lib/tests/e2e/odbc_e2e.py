#!/usr/bin/python3
"""The driver through the unixODBC driver manager, as clients use it.

Runs isql and pyodbc against a database made by the database tool, first on
the database file (the local engine), then through veldr-server started on a
free port. Everything lives in a temporary folder of the test's own: the
database, private odbcinst.ini/odbc.ini (ODBCSYSINI, ODBCINI) and the
driver's per-user store; nothing of the machine's is read or written.

    odbc_e2e.py OUT-FOLDER local|server

One mode per process: the installer library keeps what it read of odbc.ini
for the life of the process, so a process does not switch data-source files.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

OUT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/out")
MODE = sys.argv.pop(1) if len(sys.argv) > 1 else "local"
PASSWORD = "s3cret-Pw"


def tool(*args):
    subprocess.run([os.path.join(OUT, "veldr-db"), *args], check=True,
                   stdout=subprocess.DEVNULL)


class Setup:
    """The database, the ini files and (for the server) the server process."""

    def __init__(self, server):
        self.folder = tempfile.mkdtemp(prefix="veldr-e2e-")
        self.db = os.path.join(self.folder, "e2e.vdb")
        tool("create", self.db)
        tool("add-user", self.db, "ANNA", "--password", PASSWORD, "--name", "Anna")
        tool("add-member", self.db, "ANNA", "SUPER")
        tool("sample", self.db, "--company", "DEMO", "--seed", "7")
        self.server = None
        section = ["Driver = VELDR", "CN = DEMO", "IT = a-z,A-Z,0-9,_", "OPT = Text"]
        if server:
            self.server = subprocess.Popen(
                [os.path.join(OUT, "veldr-server"), self.db, "--port", "0"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            line = self.server.stdout.readline().strip()
            if not line.startswith("listening on "):
                self.close()
                raise RuntimeError("veldr-server did not start: " + line)
            section += ["CSF = Yes", "NType = tcp", "SName = " + line.split(" ", 2)[2],
                        "Database = e2e"]
        else:
            section += ["Database = " + self.db]
        with open(os.path.join(self.folder, "odbcinst.ini"), "w") as f:
            f.write("[VELDR]\nDriver = %s\nThreading = 3\n" % os.path.join(OUT, "veldr.so"))
        with open(os.path.join(self.folder, "odbc.ini"), "w") as f:
            f.write("[E2E]\n" + "\n".join(section) + "\n")
        os.environ["ODBCSYSINI"] = self.folder
        os.environ["ODBCINI"] = os.path.join(self.folder, "odbc.ini")
        os.environ["HOME"] = self.folder
        os.environ["XDG_CONFIG_HOME"] = os.path.join(self.folder, "config")

    def close(self):
        if self.server is not None:
            self.server.terminate()
            try:
                self.server.wait(10)
            except subprocess.TimeoutExpired:
                self.server.kill()
            self.server = None
        shutil.rmtree(self.folder, ignore_errors=True)


class DriverThroughManager:
    SERVER = False

    @classmethod
    def setUpClass(cls):
        cls.setup = Setup(cls.SERVER)

    @classmethod
    def tearDownClass(cls):
        cls.setup.close()

    def connect(self):
        import pyodbc
        c = pyodbc.connect("DSN=E2E;UID=ANNA;PWD=" + PASSWORD, autocommit=True)
        # The driver speaks its code page in narrow calls only.
        c.setdecoding(pyodbc.SQL_CHAR, encoding="cp1252")
        c.setdecoding(pyodbc.SQL_WCHAR, encoding="cp1252")
        c.setencoding(encoding="cp1252")
        return c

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
        # Catalog results name their columns as the driver always has
        # (TABLENAME, COLUMNNAME, ...): read them by position.
        tables = [t[2] for t in cur.tables()]
        self.assertIn("Customer", tables)
        columns = [col[3] for col in cur.columns(table="Customer")]
        self.assertEqual(columns[:3], ["No_", "Name", "City"])
        stats = [s[8] for s in cur.statistics("Sales_Line") if s[8]]
        self.assertEqual(stats, ["Document_No_", "Line_No_"])
        types = [t[0] for t in cur.getTypeInfo()]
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


class ThroughTheManager(DriverThroughManager, unittest.TestCase):
    SERVER = MODE == "server"


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""The virtual tables as a pyodbc client sees them through the unixODBC
driver manager, locally or through veldr-server: every table SQLTables
lists can be read; the field table names the sample Customer table's
columns and its writes change the table's definition (SQLColumns shows it);
the object list names the tables; the file table lists a folder the data
source allows, and refuses others; the performance table has its four rows.

    virtual_tables_e2e.py OUT-FOLDER local|server
"""
import os
import subprocess
import tempfile

import pyodbc

import veldr_e2e

# The tables the virtual directory lists in a database of the tool.
VIRTUAL = ("Object", "Client_Call_Log", "Server_Table_9", "Server_Table_10", "Drive", "File", "Table_Information",
           "Virtual_Table", "Performance", "All_Objects", "Added_Rows", "Field", "Record_Source")
FILES = tempfile.mkdtemp(prefix="veldr-e2e-files-")
OUTSIDE = tempfile.mkdtemp(prefix="veldr-e2e-outside-")


class VirtualTables(veldr_e2e.ManagerTest):

    EXTRA = ("FR = " + FILES,)

    @classmethod
    def setUpClass(cls):
        os.mkdir(os.path.join(FILES, "inner"))
        for name, data in (("notes.txt", b"first notes"), ("Data.bin", b"\x00\x01\x02")):
            with open(os.path.join(FILES, name), "wb") as f:
                f.write(data)
        with open(os.path.join(OUTSIDE, "secret.txt"), "w") as f:
            f.write("not for the file table")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        for folder in (FILES, OUTSIDE):
            for root, dirs, files in os.walk(folder, topdown=False):
                for n in files:
                    os.remove(os.path.join(root, n))
                for n in dirs:
                    os.rmdir(os.path.join(root, n))
            os.rmdir(folder)

    def setUp(self):
        self.c = self.connect()
        self.cur = self.c.cursor()

    def tearDown(self):
        self.c.close()

    def rows(self, sql, *params):
        return [tuple(r) for r in self.cur.execute(sql, *params).fetchall()]

    def table_number(self, name):
        ids = {r[0] for r in self.rows("SELECT Object_ID FROM All_Objects WHERE Object_Name = ?",
                                       name)}
        self.assertEqual(len(ids), 1, name)
        return ids.pop()

    def test_every_listed_table_can_be_read(self):
        names = [t.table_name for t in self.cur.tables()]
        for expected in VIRTUAL:
            self.assertIn(expected, names)
        for name in names:
            with self.subTest(table=name):
                self.cur.execute("SELECT * FROM " + name).fetchmany(50)
        directory = self.rows("SELECT Table_No_, Table_Name FROM Virtual_Table")
        self.assertIn((2000000041, "Field"), directory)
        self.assertEqual([n for n, _ in directory], sorted(n for n, _ in directory))
        # The server's own tables: this client's session, the database file.
        sessions = self.rows("SELECT User_ID, My_Session FROM Server_Table_9")
        own = [user for user, mine in sessions if mine]
        self.assertEqual(len(own), 1, sessions)
        self.assertEqual(own[0], "ANNA", own)
        files = self.rows("SELECT File_No_, Pages FROM Server_Table_10")
        self.assertEqual(len(files), 1)
        self.assertGreater(files[0][1], 0)
        drive = self.rows("SELECT Drive, Size__KB_ FROM Drive")
        self.assertEqual(len(drive), 1)
        self.assertEqual(drive[0][0], "C:")
        self.assertGreater(drive[0][1], 0)

    def test_isql_reads_every_directory_table(self):
        # isql is a process of its own: this one lets the database go first.
        self.c.close()
        try:
            sql = "".join("SELECT COUNT(*) FROM %s\n" % n for n in VIRTUAL)
            r = subprocess.run(["isql", "-b", "-v", veldr_e2e.DSN, "ANNA", veldr_e2e.PASSWORD],
                               input=sql, capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertNotIn("[ISQL]ERROR", r.stdout)
        finally:
            self.c = self.connect()

    def test_the_field_table_names_the_columns_and_its_writes_change_them(self):
        customer = self.table_number("Customer")
        columns = [c.column_name for c in self.cur.columns(table="Customer")]
        fields = self.rows("SELECT Field_Name FROM Field WHERE Table_No_ = ?", customer)
        self.assertEqual([f[0].replace(".", "_").replace(" ", "_") for f in fields][:3],
                         columns[:3])
        self.assertEqual(columns[:3], ["No_", "Name", "City"])
        first = self.rows("SELECT Type, Len, Type_Name FROM Field WHERE Table_No_ = ? AND No_ = 1",
                          customer)
        self.assertEqual(first[0][0], "Code")
        self.assertEqual(first[0][2], "Code%d" % first[0][1])

        self.cur.execute("INSERT INTO Field (Table_No_, No_, Field_Name, Type, Len, Enabled) "
                         "VALUES (?, 90, 'Remark', 'Text', 40, 1)", customer)
        added = {c.column_name: c for c in self.cur.columns(table="Customer")}
        self.assertIn("Remark", added)
        self.assertEqual(added["Remark"].length, 40)
        with self.assertRaises(pyodbc.Error):  # the field is there already
            self.cur.execute("INSERT INTO Field (Table_No_, No_, Field_Name, Type, Len, Enabled) "
                             "VALUES (?, 90, 'Again', 'Text', 10, 1)", customer)
        self.cur.execute("UPDATE Field SET Field_Name = 'Remark2', Len = 50 "
                         "WHERE Table_No_ = ? AND No_ = 90", customer)
        changed = {c.column_name: c for c in self.cur.columns(table="Customer")}
        self.assertNotIn("Remark", changed)
        self.assertEqual(changed["Remark2"].length, 50)
        self.cur.execute("DELETE FROM Field WHERE Table_No_ = ? AND No_ = 90", customer)
        self.assertEqual([c.column_name for c in self.cur.columns(table="Customer")], columns)

    def test_the_file_table_lists_allowed_folders_only(self):
        listed = self.rows("SELECT Name, Is_a_File, Size FROM File WHERE Path = ?", FILES)
        # Folders first, then files (each in the order of the table's key).
        self.assertEqual(sorted(listed[:3]), [(".", False, 0), ("..", False, 0),
                                              ("inner", False, 0)])
        self.assertEqual(listed[3:], [("Data.bin", True, 3), ("notes.txt", True, 11)])
        inner = self.rows("SELECT Name FROM File WHERE Path = ?", os.path.join(FILES, "inner"))
        self.assertEqual(sorted(inner), [(".",), ("..",)])
        self.assertEqual(self.rows("SELECT Name FROM File"), [])
        for folder in (OUTSIDE, os.path.join(FILES, ".."), "/etc"):
            with self.subTest(folder=folder), self.assertRaises(pyodbc.Error):
                self.rows("SELECT Name FROM File WHERE Path = ?", folder)

    def test_the_performance_table_has_four_figures(self):
        rows = self.rows("SELECT No_, Parameter, Value FROM Performance")
        self.assertEqual([r[0] for r in rows], [0, 1, 2, 3])
        self.assertTrue(all(r[1] for r in rows))
        self.assertGreater(rows[0][2], 0)  # round trips per second
        self.assertGreater(rows[1][2], 0)
        self.assertTrue(0 <= rows[3][2] <= 100)
        self.assertEqual(self.rows("SELECT No_ FROM Performance WHERE No_ > 2"), [(3,)])


if __name__ == "__main__":
    veldr_e2e.main()

#!/usr/bin/python3
"""What a pyodbc client learns of the driver and its catalog through the
unixODBC driver manager, locally or through veldr-server: catalog and type
rows read by their ODBC names, the table-type filter, the types CREATE TABLE
takes as they are offered (BINARY not among them), the memo's size, and that there are no
transactions (manual commit refused, autocommit kept).

    catalog_names_e2e.py OUT-FOLDER local|server
"""
import pyodbc

import veldr_e2e

MEMO_SIZE = 2147483647  # the largest BLOB


class CatalogNames(veldr_e2e.ManagerTest):

    def setUp(self):
        self.c = self.connect()
        self.cur = self.c.cursor()

    def tearDown(self):
        self.c.close()

    def drop(self, table):
        try:
            self.cur.execute("DROP TABLE " + table)
        except pyodbc.Error:
            pass

    def names(self):
        """The column names of the cursor's result (pyodbc may lower their case)."""
        return [d[0].upper() for d in self.cur.description]

    def test_catalog_rows_are_read_by_their_odbc_names(self):
        tables = {t.table_name: t.table_type for t in self.cur.tables()}
        self.assertEqual(tables.get("Customer"), "TABLE")
        self.assertEqual(self.names(),
                         ["TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME", "TABLE_TYPE", "REMARKS"])

        columns = self.cur.columns(table="Customer").fetchall()
        self.assertEqual([c.column_name for c in columns[:3]], ["No_", "Name", "City"])
        first = columns[0]
        self.assertEqual((first.table_name, first.type_name, first.data_type),
                         ("Customer", "CODE", pyodbc.SQL_CHAR))
        self.assertEqual((first.precision, first.nullable), (first.length, 0))
        self.assertGreater(first.length, 0)

        stats = [s for s in self.cur.statistics("Sales_Line") if s.column_name]
        self.assertEqual([(s.index_name, s.seq_in_index, s.column_name, s.non_unique) for s in stats],
                         [("KEY", 1, "Document_No_", 0), ("KEY", 2, "Line_No_", 0)])
        self.assertEqual(self.names()[-1], "FILTER_CONDITION")

        key = self.cur.rowIdColumns("Customer").fetchall()
        self.assertEqual([(k.scope, k.column_name, k.type_name, k.pseudo_column) for k in key],
                         [(2, "No_", "CODE", 0)])

        types = {t.type_name: t for t in self.cur.getTypeInfo()}
        self.assertEqual(types["STRING"].create_params, "max length")
        self.assertEqual((types["STRING"].literal_prefix, types["STRING"].literal_suffix),
                         ("'", "'"))
        self.assertEqual((types["BCD"].minimum_scale, types["BCD"].maximum_scale), (0, 15))
        self.assertEqual(types["S32"].data_type, pyodbc.SQL_INTEGER)
        self.assertEqual(types["S32"].local_type_name, "INTEGER")
        self.assertEqual(self.names()[:3], ["TYPE_NAME", "DATA_TYPE", "PRECISION"])

    def test_the_table_type_filter(self):
        def names(**kw):
            return sorted(t.table_name for t in self.cur.tables(**kw))

        every = names()
        self.assertIn("Customer", every)
        for types in ("TABLE", "'TABLE'", "TABLE,VIEW", "'VIEW', 'TABLE'", "table"):
            self.assertEqual(names(tableType=types), every, types)
        for types in ("VIEW", "'VIEW','SYSTEM TABLE'"):
            self.assertEqual(names(tableType=types), [], types)
        self.assertEqual(names(table="Cust%", tableType="TABLE"), ["Customer"])
        # "%" alone lists the table types: one row, only TABLE_TYPE set.
        rows = self.cur.tables(tableType="%").fetchall()
        self.assertEqual([(r.table_name, r.table_type) for r in rows], [(None, "TABLE")])
        # This data source has no qualifiers and no owners.
        self.assertEqual(self.cur.tables(catalog="%").fetchall(), [])
        self.assertEqual(self.cur.tables(schema="%").fetchall(), [])

    def test_every_offered_type_is_created_with_its_create_params(self):
        for n, t in enumerate(self.cur.getTypeInfo().fetchall()):
            params = ""
            if t.create_params:
                params = "(10, 2)" if "," in t.create_params else "(10)"
            table = "Type_Check_%d" % n
            self.drop(table)
            self.cur.execute("CREATE TABLE %s (K S32, C %s%s)" % (table, t.type_name, params))
            got = self.cur.columns(table=table).fetchall()
            # The data source shows Option fields as text.
            shown = "OPTIONTEXT" if t.type_name == "OPTION" else t.type_name
            self.assertEqual([c.type_name for c in got], ["S32", shown], t.type_name)
            self.cur.execute("DROP TABLE " + table)

    def test_binary_is_neither_offered_nor_created(self):
        # A table of the database cannot hold variable bytes.
        self.assertNotIn("BINARY", [t.type_name for t in self.cur.getTypeInfo()])
        for sql_type in (pyodbc.SQL_BINARY, pyodbc.SQL_VARBINARY):
            self.assertEqual(self.cur.getTypeInfo(sql_type).fetchall(), [])
        for column in ("B BINARY", "B BINARY(10)"):
            with self.assertRaises(pyodbc.Error) as refused:
                self.cur.execute("CREATE TABLE Bin_Check (K S32, %s)" % column)
            self.assertIn("BINARY", str(refused.exception))
        self.assertEqual(self.cur.tables(table="Bin_Check").fetchall(), [])
        self.assertGreater(self.cur.execute("SELECT COUNT(*) FROM Customer").fetchone()[0], 0)

    def test_memo_reports_the_largest_size_of_its_field_type(self):
        self.drop("Memo_Check")
        self.cur.execute("CREATE TABLE Memo_Check (K S32, M MEMO)")
        column = self.cur.columns(table="Memo_Check", column="M").fetchone()
        self.assertEqual((column.type_name, column.data_type), ("MEMO", pyodbc.SQL_LONGVARCHAR))
        self.assertEqual((column.precision, column.length), (MEMO_SIZE, MEMO_SIZE))
        memo = [t for t in self.cur.getTypeInfo(pyodbc.SQL_LONGVARCHAR) if t.type_name == "MEMO"]
        self.assertEqual([t.precision for t in memo], [MEMO_SIZE])
        # A value above what the evaluator holds comes back whole.
        text = "".join(chr(ord("a") + i % 26) for i in range(4000)) + "!"
        self.cur.execute("INSERT INTO Memo_Check (K, M) VALUES (?, ?)", 1, text)
        self.cur.execute("SELECT M FROM Memo_Check WHERE K = 1")
        self.assertEqual(self.cur.description[0][3], MEMO_SIZE)  # SQLDescribeCol's size
        self.assertEqual(self.cur.fetchone()[0], text)
        self.cur.execute("DROP TABLE Memo_Check")

    def test_no_transactions_autocommit_only(self):
        self.assertEqual(self.c.getinfo(pyodbc.SQL_TXN_CAPABLE), 0)  # SQL_TC_NONE
        with self.assertRaises(pyodbc.Error) as refused:
            self.connect(autocommit=False)
        self.assertRegex(str(refused.exception), r"S1C00|HYC00")
        with self.assertRaises(pyodbc.Error):
            self.c.autocommit = False
        self.assertTrue(self.c.autocommit)
        # Each statement is committed as it ends; commit and rollback succeed
        # with nothing to do, and the change stays.
        self.drop("Txn_Check")
        self.cur.execute("CREATE TABLE Txn_Check (K S32)")
        self.cur.execute("INSERT INTO Txn_Check (K) VALUES (1)")
        self.c.rollback()
        self.c.commit()
        self.assertEqual(self.cur.execute("SELECT COUNT(*) FROM Txn_Check").fetchone()[0], 1)
        self.cur.execute("DROP TABLE Txn_Check")


if __name__ == "__main__":
    veldr_e2e.main()

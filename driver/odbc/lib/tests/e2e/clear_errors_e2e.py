"""Failures that name their cause through the driver manager: a local open
that cannot open its file (with the file's name and the engine's reason), a
value longer than its field (22001), statements nested too deeply (the
limit), a network type too long for a transport name (refused whole), a
server connection lost in the middle of a statement (08S01) and a database
file that may not grow.

Connections that must fail, or that need a setup of their own, run in child
processes: the installer library keeps what it read of odbc.ini for the life
of a process, and the runtime is one per process.

    clear_errors_e2e.py OUT-FOLDER local|server
"""
import os
import resource
import subprocess
import sys
import textwrap
import unittest

import veldr_e2e

HERE = os.path.dirname(os.path.abspath(__file__))

# Connects with the connection string argv[1] and prints the outcome as
# "ok", or the SQLSTATE and the message on two lines.
CONNECT = textwrap.dedent("""
    import sys, pyodbc
    try:
        pyodbc.connect(sys.argv[1], autocommit=True).close()
        print("ok")
    except pyodbc.Error as e:
        print(e.args[0]); print(e.args[1])
""")

# Connects and holds the connection until its standard input ends.
HOLD = textwrap.dedent("""
    import sys, pyodbc
    c = pyodbc.connect(sys.argv[1], autocommit=True)
    print("open", flush=True)
    sys.stdin.read()
    c.close()
""")

# Inserts rows until a write fails; prints the SQLSTATE and the message.
FILL = textwrap.dedent("""
    import sys, pyodbc
    c = pyodbc.connect(sys.argv[1], autocommit=True)
    c.setencoding(encoding="cp1252")
    cur = c.cursor()
    for i in range(20000):
        try:
            cur.execute("INSERT INTO Item (No_, Description) VALUES (?, ?)",
                        "F%06d" % i, "d" * 50)
        except pyodbc.Error as e:
            print(e.args[0]); print(e.args[1]); break
    else:
        print("no failure")
""")

# Its own server: a statement fetched in part, the server killed, then the
# rest fetched and a new statement run; prints each SQLSTATE and message.
LOSE_SERVER = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[2])
    import pyodbc, veldr_e2e
    setup = veldr_e2e.Setup(sys.argv[1], True)
    try:
        c = setup.connect()
        cur = c.cursor()
        cur.execute("SELECT No_, Description FROM Item")
        cur.fetchone()
        setup.server.kill()
        setup.server.wait()
        for step in (lambda: cur.fetchall(),
                     lambda: c.cursor().execute("SELECT No_ FROM Customer").fetchall()):
            try:
                step()
                print("no failure"); print("")
            except pyodbc.Error as e:
                print(e.args[0]); print(e.args[1])
    finally:
        setup.close()
""")


class ClearErrors(veldr_e2e.ManagerTest):

    def run_child(self, script, *args, **kw):
        done = subprocess.run([sys.executable, "-c", script, *args], capture_output=True,
                              text=True, timeout=120, **kw)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.splitlines()

    def connect_error(self, extra):
        """The SQLSTATE and message of a connect with `extra` appended to the
        data source's connection string."""
        lines = self.run_child(CONNECT, self.setup.connection_string() + ";" + extra)
        self.assertEqual(len(lines), 2, lines)
        return lines[0], lines[1]

    def local(self, database):
        # Through the server the same file is opened by the driver itself.
        return "CSF=No;Database=" + database

    def test_a_local_open_names_the_file_and_the_engines_reason(self):
        folder = self.setup.folder
        text_file = os.path.join(folder, "notes.vdb")
        with open(text_file, "w") as f:
            f.write("x" * 9000)
        missing = os.path.join(folder, "none", "file.vdb")
        cases = [
            (missing, "The database %s cannot be opened: the file does not exist." % missing),
            (folder, "The database %s cannot be opened: it is a folder, not a database file."
             % folder),
            (text_file, "The database %s cannot be opened: " % text_file),
            ("", "No database file is named"),
        ]
        for database, expected in cases:
            with self.subTest(database=database):
                state, message = self.connect_error(self.local(database))
                self.assertIn(expected, message)
                self.assertNotIn("No database is open", message)
        self.assertEqual(os.path.getsize(text_file), 9000)  # left as it was

    def test_a_file_another_process_holds_is_named_as_held(self):
        holder = None
        if veldr_e2e.MODE == "local":
            # Locally a second process holds the file; through the server,
            # the server does.
            holder = subprocess.Popen([sys.executable, "-c", HOLD,
                                       self.setup.connection_string()],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.assertEqual(holder.stdout.readline().strip(), "open")
        try:
            state, message = self.connect_error(self.local(self.setup.db))
            self.assertIn("The database %s cannot be opened: " % self.setup.db, message)
            self.assertIn("is in use by another process", message)
        finally:
            if holder is not None:
                holder.stdin.close()
                holder.wait(30)
                holder.stdout.close()

    def test_a_long_network_type_is_refused_whole(self):
        for ntype in ("x" * 300, "x" * 11):
            with self.subTest(length=len(ntype)):
                state, message = self.connect_error("NType=" + ntype)
                self.assertIn("the network type NType is longer than 10 characters", message)
                self.assertNotIn("\\", message)
                self.assertNotIn("xxxxxxxxxxx", message)

    def test_a_value_longer_than_its_field_names_the_field_and_writes_nothing(self):
        import pyodbc
        c = self.connect()
        try:
            cur = c.cursor()
            for sql, args in [
                ("INSERT INTO Item (No_, Description) VALUES ('X1', '%s')" % ("a" * 200), ()),
                ("INSERT INTO Item (No_, Description) VALUES (?, ?)", ("X1", "a" * 51)),
            ]:
                with self.subTest(sql=sql[:50], args=len(args)):
                    with self.assertRaises(pyodbc.Error) as caught:
                        cur.execute(sql, *args)
                    state, message = caught.exception.args[0], caught.exception.args[1]
                    self.assertEqual(state, "22001")
                    self.assertIn("The value for field Description is %d characters long; "
                                  "the field's length is 50" % (200 if not args else 51), message)
            cur.execute("SELECT COUNT(*) FROM Item WHERE No_ = 'X1'")
            self.assertEqual(cur.fetchone()[0], 0)
            # Exactly the field's length goes in.
            cur.execute("INSERT INTO Item (No_, Description) VALUES ('X2', ?)", "b" * 50)
            cur.execute("DELETE FROM Item WHERE No_ = 'X2'")
        finally:
            c.close()

    def test_deep_nesting_names_the_limit(self):
        import pyodbc
        c = self.connect()
        try:
            cur = c.cursor()
            cur.execute("SELECT " + "(" * 50 + "1" + ")" * 50 + " FROM Company")
            cur.fetchall()
            with self.assertRaises(pyodbc.Error) as caught:
                cur.execute("SELECT " + "(" * 300 + "1" + ")" * 300 + " FROM Company")
            message = caught.exception.args[1]
            self.assertIn("Statement nested too deeply: the limit is 128 levels", message)
            self.assertNotIn("Lexical element too large", message)
        finally:
            c.close()

    def test_a_lost_server_connection_is_a_network_error(self):
        if veldr_e2e.MODE != "server":
            self.skipTest("only a server connection can be lost")
        lines = self.run_child(LOSE_SERVER, veldr_e2e.OUT, HERE)
        self.assertEqual(len(lines), 4, lines)
        for state, message in zip(lines[0::2], lines[1::2]):
            self.assertEqual(state, "08S01", message)
            self.assertIn("Net error: ", message)
            self.assertNotIn("ISAM error", message)
            self.assertNotIn("does not exist", message)
        self.assertIn("The network connection to the server failed", lines[1])
        self.assertIn("The connection to the server is not open", lines[3])

    def test_a_database_file_that_may_not_grow_says_so(self):
        if veldr_e2e.MODE != "local":
            self.skipTest("the limit is set on the process that writes the file")
        limit = os.path.getsize(self.setup.db)

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        lines = self.run_child(FILL, self.setup.connection_string(), preexec_fn=small_files)
        self.assertEqual(len(lines), 2, lines)
        self.assertIn("the database file has reached the file size limit of the process",
                      lines[1])
        self.assertNotIn("Input/output error", lines[1])


if __name__ == "__main__":
    veldr_e2e.main()

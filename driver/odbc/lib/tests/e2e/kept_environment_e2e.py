#!/usr/bin/python3
"""The local engine keeps a database's storage environment open after the
last disconnect of a process, for the process's next connect to the same
file. What changed the file meanwhile must show at that next connect: rows
another process wrote (the file is free for it while nobody is connected
here), pages damaged in place with the old modification time given back
(refused, never read), and the file replaced by another one. The server
holds its file itself: nothing of this applies there.

    kept_environment_e2e.py OUT-FOLDER local|server
"""
import os
import shutil
import subprocess
import sys

import veldr_e2e

# Another process: inserts one row and disconnects.
INSERT = """
import sys, pyodbc
c = pyodbc.connect(sys.argv[1], autocommit=True, timeout=60)
c.cursor().execute("INSERT INTO Kept (K, V) VALUES (?, 'other')", int(sys.argv[2]))
c.close()
"""


class KeptEnvironment(veldr_e2e.ManagerTest):

    def count(self, cs):
        import pyodbc
        c = pyodbc.connect(cs, autocommit=True, timeout=60)
        try:
            return c.cursor().execute("SELECT COUNT(*) FROM Kept").fetchone()[0]
        finally:
            c.close()

    def test_what_changed_the_file_between_two_connects_shows(self):
        if veldr_e2e.MODE == "server":
            self.skipTest("the server holds its file itself")
        import pyodbc
        path = os.path.join(self.setup.folder, "kept.vdb")
        shutil.copyfile(self.setup.db, path)
        cs = self.setup.connection_string() + ";Database=" + path
        c = pyodbc.connect(cs, autocommit=True, timeout=60)
        c.cursor().execute("CREATE TABLE Kept (K S32, V STRING(10))")
        c.cursor().execute("INSERT INTO Kept (K, V) VALUES (1, 'here')")
        c.close()
        self.assertEqual(self.count(cs), 1)
        with open(path, "rb") as f:
            one_row = f.read()

        # Another process writes while this one is not connected.
        r = subprocess.run([sys.executable, "-c", INSERT, cs, "2"], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.count(cs), 2)

        # Pages zeroed in place, the size and the modification time kept.
        with open(path, "rb") as f:
            two_rows = f.read()
        before = os.stat(path)
        pages = len(two_rows) // 4096
        with open(path, "r+b") as f:
            f.seek(2 * 4096)
            f.write(bytes(4096 * (pages - 2)))
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        with self.assertRaises(pyodbc.Error) as refused:
            self.count(cs)
        self.assertIn("damaged", str(refused.exception))
        with open(path, "r+b") as f:
            f.write(two_rows)
        self.assertEqual(self.count(cs), 2)

        # The file replaced by another one (renamed over it).
        other = os.path.join(self.setup.folder, "other.vdb")
        with open(other, "wb") as f:
            f.write(one_row)
        os.replace(other, path)
        self.assertEqual(self.count(cs), 1)


if __name__ == "__main__":
    veldr_e2e.main()

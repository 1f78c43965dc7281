#!/usr/bin/python3
"""The local engine's memory of database files it knew whole, through the
driver manager: a connect puts the file into the user's private memory
(~/.cache/veldr/checked-files, 0600 in a 0700 folder), the next connect to
the unchanged file still serves, and a file damaged in place and given back
its old modification time is refused all the same, never by a crash. The
server keeps no such memory: it checks its file at its start.

    checked_files_e2e.py OUT-FOLDER local|server
"""
import os
import stat
import subprocess
import sys

import veldr_e2e

# Connects in a process of its own (so that a fault shows as a signal) and
# reads a row, then disconnects.
CONNECT = """
import sys, pyodbc
try:
    c = pyodbc.connect(sys.argv[1], autocommit=True, timeout=60)
    c.cursor().execute("SELECT COUNT(*) FROM Customer").fetchone()
    c.close()
except pyodbc.Error as e:
    print("refused:", e)
    sys.exit(3)
print("connected")
"""


class CheckedFiles(veldr_e2e.ManagerTest):

    def connect_to(self, path):
        cs = self.setup.connection_string() + ";Database=" + path
        return subprocess.run([sys.executable, "-c", CONNECT, cs], capture_output=True,
                              text=True, timeout=120)

    def test_a_remembered_file_damaged_behind_our_back_is_refused(self):
        if veldr_e2e.MODE == "server":
            self.skipTest("the server checks its file at its start and remembers none")
        with open(self.setup.db, "rb") as f:
            whole = f.read()
        path = os.path.join(self.setup.folder, "copy.vdb")
        with open(path, "wb") as f:
            f.write(whole)
        folder = os.path.join(self.setup.folder, ".cache", "veldr")
        memory = os.path.join(folder, "checked-files")
        for attempt in ("first", "again, unchanged"):
            r = self.connect_to(path)
            self.assertEqual(r.returncode, 0, attempt + ": " + r.stdout + r.stderr)
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.stat(memory).st_mode), 0o600)
            with open(memory) as f:
                self.assertEqual(len(f.read().splitlines()), 2, attempt)  # the boot, one file
        # Zeroed pages in the middle, the size and the modification time kept.
        before = os.stat(path)
        pages = len(whole) // 4096
        with open(path, "r+b") as f:
            f.seek(2 * 4096)
            f.write(bytes(4096 * (pages // 2 - 2)))
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        self.assertEqual(os.stat(path).st_mtime_ns, before.st_mtime_ns)
        r = self.connect_to(path)
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        self.assertIn("refused:", r.stdout)
        self.assertIn("damaged", r.stdout)


if __name__ == "__main__":
    veldr_e2e.main()

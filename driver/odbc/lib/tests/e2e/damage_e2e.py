#!/usr/bin/python3
"""Damaged database files through the driver manager: a copy of the tool's
database cut short, or with a stretch of zeroed pages, is refused at the
connect (locally) or at the server's start, never by a crash; the whole file
serves on.

    damage_e2e.py OUT-FOLDER local|server
"""
import os
import subprocess
import sys

import veldr_e2e

# Connects in a process of its own, so that a fault would show as a signal.
CONNECT = """
import sys, pyodbc
try:
    pyodbc.connect(sys.argv[1], autocommit=True, timeout=60)
except pyodbc.Error as e:
    print("refused:", e)
    sys.exit(3)
print("connected")
"""


class DamagedFiles(veldr_e2e.ManagerTest):

    def copies(self):
        with open(self.setup.db, "rb") as f:
            whole = f.read()
        pages = len(whole) // 4096
        zeroed = whole[:2 * 4096] + bytes(4096 * (pages // 2 - 2)) + whole[pages // 2 * 4096:]
        return {"cut to half": whole[:len(whole) // 2], "cut by a page": whole[:-4096],
                "cut to 12 KB": whole[:12288], "zeroed pages": zeroed}

    def write(self, name, data):
        path = os.path.join(self.setup.folder, name.replace(" ", "_") + ".vdb")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_damaged_copies_are_refused_and_the_whole_file_serves_on(self):
        for what, data in self.copies().items():
            path = self.write(what, data)
            if veldr_e2e.MODE == "server":
                r = subprocess.run([os.path.join(veldr_e2e.OUT, "veldr-server"), path, "--port",
                                    "0", *self.setup.server_security()[0]],
                                   capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 1, what + ": " + r.stdout + r.stderr)
                self.assertIn("the database file %s is damaged" % path, r.stderr, what)
            else:
                cs = self.setup.connection_string() + ";Database=" + path
                r = subprocess.run([sys.executable, "-c", CONNECT, cs], capture_output=True,
                                   text=True, timeout=120)
                self.assertEqual(r.returncode, 3, what + ": " + r.stdout + r.stderr)
                self.assertIn("refused:", r.stdout, what)
            self.assertEqual(os.path.getsize(path), len(data), what + ": the file changed")
        c = self.connect()
        self.assertGreater(c.cursor().execute("SELECT COUNT(*) FROM Customer").fetchone()[0], 0)
        c.close()


if __name__ == "__main__":
    veldr_e2e.main()

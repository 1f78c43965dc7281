#!/usr/bin/python3
"""Where code comes from: data sources whose program folder holds copies of
the engine and transport libraries and the runtime's text files. A folder or
a library file that others than its owner can write is refused with an error
that says so; the same files in a folder only its owner can write connect."""
import configparser
import os
import shutil
import stat

import pyodbc

import veldr_e2e

LIBRARIES = ("dbm.so", "nc_tcp.so")


def section_of(path, name):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read(path)
    return dict(parser[name])


class ProgramFolders(veldr_e2e.ManagerTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        base = section_of(os.environ["ODBCINI"], veldr_e2e.DSN)
        lines = []
        for name, mode, file_mode in (("Shut", 0o755, 0o755), ("Open", 0o777, 0o755),
                                      ("Group", 0o755, 0o775)):
            folder = os.path.join(cls.setup.folder, name.lower())
            os.mkdir(folder)
            for entry in os.listdir(veldr_e2e.OUT):
                if entry in LIBRARIES or entry.startswith("veldr."):
                    shutil.copy(os.path.join(veldr_e2e.OUT, entry), folder)
            for lib in LIBRARIES:
                os.chmod(os.path.join(folder, lib), file_mode)
            os.chmod(folder, mode)
            lines.append("[%s]" % name)
            lines += ["%s = %s" % kv for kv in base.items()]
            lines.append("PPath = " + folder)
        # Before anything of this process reads odbc.ini.
        with open(os.environ["ODBCINI"], "a") as f:
            f.write("\n".join(lines) + "\n")

    def connect_to(self, dsn):
        return pyodbc.connect("DSN=%s;UID=ANNA;PWD=%s" % (dsn, veldr_e2e.PASSWORD),
                              autocommit=True)

    def test_a_folder_only_its_owner_can_write_loads(self):
        c = self.connect_to("Shut")
        self.assertGreater(c.cursor().execute("SELECT COUNT(*) FROM Customer").fetchone()[0], 0)
        c.close()

    def test_a_folder_or_file_others_can_write_is_refused(self):
        # The first library of the mode: the engine locally, the transport
        # to the server.
        lib = "nc_tcp.so" if veldr_e2e.MODE == "server" else "dbm.so"
        for dsn in ("Open", "Group"):
            with self.subTest(dsn=dsn):
                with self.assertRaises(pyodbc.Error) as caught:
                    self.connect_to(dsn)
                # The runtime names the file in its own form ("\\" separators).
                text = caught.exception.args[-1]
                self.assertIn("\\%s\\%s was denied" % (dsn.lower(), lib), text)

if __name__ == "__main__":
    veldr_e2e.main()

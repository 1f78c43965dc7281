"""ConfigDSN through the installer library as an ODBC administrator calls
it, with a window handle: without a display (or with one that does not
answer) no window is shown and the given attributes are written, as
without a window; the data source added then connects."""
import ctypes
import os

import veldr_e2e

ODBC_ADD_DSN, ODBC_REMOVE_DSN = 1, 3


class ConfigWithAWindow(veldr_e2e.ManagerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The installer calls the setup library the driver's entry names.
        with open(os.path.join(cls.setup.folder, "odbcinst.ini"), "a") as f:
            f.write("Setup = %s\n" % os.path.join(veldr_e2e.OUT, "veldr.so"))
        cls.inst = ctypes.CDLL("libodbcinst.so.2")
        cls.inst.SQLConfigDataSource.argtypes = [ctypes.c_void_p, ctypes.c_ushort,
                                                 ctypes.c_char_p, ctypes.c_char_p]

    def config(self, request, attributes):
        return self.inst.SQLConfigDataSource(ctypes.c_void_p(1), request, b"VELDR",
                                             attributes.replace(";", "\0").encode() + b"\0\0")

    def section(self, name):
        with open(os.environ["ODBCINI"]) as f:
            return "[%s]" % name in f.read()

    def test_headless_with_a_window_writes_the_given_attributes(self):
        with open(os.environ["ODBCINI"]) as f:
            database = [l for l in f.read().splitlines() if l.startswith("Database")][0]
        database = database.split("=", 1)[1].strip()
        # Through a server, the new data source trusts the test server's
        # certificate as the test's own data source does.
        server = self._ini_value("SName")
        extra = ";CSF=Yes;NType=tcp;SName=%s;SSLCA=%s" % (server, self._ini_value("SSLCA")) \
            if server else ""
        cases = [
            ("no display", {"DISPLAY": "", "WAYLAND_DISPLAY": "", "VELDR_UI": ""}),
            ("a display that does not answer", {"DISPLAY": ":97", "VELDR_UI": ""}),
            ("told to stay headless", {"DISPLAY": ":0", "VELDR_UI": "headless"}),
        ]
        for number, (name, env) in enumerate(cases):
            with self.subTest(name):
                saved = {k: os.environ.get(k) for k in env}
                os.environ.update(env)
                try:
                    dsn = "Added%d" % number
                    self.assertEqual(self.config(ODBC_ADD_DSN, "DSN=%s;Database=%s;CN=DEMO%s" %
                                                 (dsn, database, extra)), 1)
                    self.assertTrue(self.section(dsn))
                    self.assertEqual(self.config(ODBC_ADD_DSN, "Database=x.qdb"), 0)
                finally:
                    for k, v in saved.items():
                        if v is None:
                            os.environ.pop(k, None)
                        else:
                            os.environ[k] = v
        import pyodbc
        c = pyodbc.connect("DSN=Added0;UID=ANNA;PWD=" + veldr_e2e.PASSWORD, autocommit=True)
        self.assertGreater(c.cursor().execute("SELECT COUNT(*) FROM Customer").fetchone()[0], 0)
        c.close()
        self.assertEqual(self.config(ODBC_REMOVE_DSN, "DSN=Added0"), 1)
        self.assertFalse(self.section("Added0"))

    def _ini_value(self, key):
        with open(os.environ["ODBCINI"]) as f:
            for line in f.read().splitlines():
                if line.split("=", 1)[0].strip() == key:
                    return line.split("=", 1)[1].strip()
        return ""


if __name__ == "__main__":
    veldr_e2e.main()

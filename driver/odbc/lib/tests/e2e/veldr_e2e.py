"""What every test through the driver manager needs: a database made by the
tool, private odbcinst.ini/odbc.ini files, and for server mode a veldr-server
on a free loopback port, over TLS with a certificate made for the test in its
folder (the data source trusts it through SSLCA), or plain when asked for.

Everything lives in a temporary folder of the test's own: the database, the
ini files (ODBCSYSINI, ODBCINI) and the driver's per-user store; nothing of
the machine's is read or written. The installer library keeps what it read
of odbc.ini for the life of a process, so a process uses one Setup and one
mode; the test scripts take the mode on their command line:

    SCRIPT OUT-FOLDER local|server
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

PASSWORD = "s3cret-Pw"
DSN = "E2E"


def tool(out, *args):
    subprocess.run([os.path.join(out, "veldr-db"), *args], check=True,
                   stdout=subprocess.DEVNULL)


class Setup:
    """The database, the ini files and (for the server) the server process."""

    def __init__(self, out, server, extra=(), tools=(), tls=True, server_options=()):
        self.out = out
        self.folder = tempfile.mkdtemp(prefix="veldr-e2e-")
        self.db = os.path.join(self.folder, "e2e.vdb")
        self.server = None
        self.others = []
        try:
            tool(out, "create", self.db)
            tool(out, "add-user", self.db, "ANNA", "--password", PASSWORD, "--name", "Anna")
            tool(out, "add-member", self.db, "ANNA", "SUPER")
            tool(out, "sample", self.db, "--company", "DEMO", "--seed", "7")
            # More tool commands on the file (before a server holds it):
            # each is (command, arguments...), the file put in after the command.
            for command, *arguments in tools:
                tool(out, command, self.db, *arguments)
            section = ["Driver = VELDR", "CN = DEMO", "IT = a-z,A-Z,0-9,_", "OPT = Text"]
            section += list(extra)
            if server:
                security, keys = self.server_security(tls)
                section += ["%s = %s" % kv for kv in keys]
                self.server, address = self.start_server(self.db, [*security, *server_options])
                self.address = address
                self.server_address = address  # host:port
                section += ["CSF = Yes", "NType = tcp", "SName = " + address, "Database = e2e"]
            else:
                section += ["Database = " + self.db]
            with open(os.path.join(self.folder, "odbcinst.ini"), "w") as f:
                f.write("[VELDR]\nDriver = %s\nThreading = 3\n" % os.path.join(out, "veldr.so"))
            with open(os.path.join(self.folder, "odbc.ini"), "w") as f:
                f.write("[%s]\n" % DSN + "\n".join(section) + "\n")
        except BaseException:
            self.close()
            raise
        os.environ["ODBCSYSINI"] = self.folder
        os.environ["ODBCINI"] = os.path.join(self.folder, "odbc.ini")
        os.environ["HOME"] = self.folder
        os.environ["XDG_CONFIG_HOME"] = os.path.join(self.folder, "config")

    def start_server(self, db, arguments):
        """veldr-server on db with the arguments (server_security's first);
        the process and its address "HOST:PORT". Stop it with stop_server."""
        server = subprocess.Popen(
            [os.path.join(self.out, "veldr-server"), db, "--port", "0", *arguments],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = server.stdout.readline().strip()
        if not line.startswith("listening on "):
            self.stop_server(server)
            raise RuntimeError("veldr-server did not start: " + line)
        if self.server is not None:
            self.others.append(server)
        return server, line.split(" ", 2)[2]

    def stop_server(self, server):
        """Stops a server; what it wrote on stderr."""
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        log = server.stderr.read()
        for stream in (server.stdout, server.stderr):
            stream.close()
        if server in self.others:
            self.others.remove(server)
        return log

    def server_security(self, tls=True):
        """What a veldr-server of this test is started with and the data-source
        keys that reach it: over TLS, a certificate made once into the test's
        folder and trusted through SSLCA; else plain on loopback."""
        if not tls:
            return ["--plain"], [("SSL", "No")]
        self.cert = os.path.join(self.folder, "server.crt")
        key = os.path.join(self.folder, "server.key")
        if not os.path.exists(self.cert):
            tool(self.out, "make-certificate", self.cert, key)
        return ["--cert", self.cert, "--key", key], [("SSLCA", self.cert)]

    def connection_string(self, user="ANNA", password=PASSWORD):
        return "DSN=%s;UID=%s;PWD=%s" % (DSN, user, password)

    def connect(self, autocommit=True, user="ANNA", password=PASSWORD, **kw):
        """A pyodbc connection with the driver's code page set."""
        import pyodbc
        c = pyodbc.connect(self.connection_string(user, password), autocommit=autocommit, **kw)
        # The driver speaks its code page in narrow calls only.
        c.setdecoding(pyodbc.SQL_CHAR, encoding="cp1252")
        c.setdecoding(pyodbc.SQL_WCHAR, encoding="cp1252")
        c.setencoding(encoding="cp1252")
        return c

    def close(self):
        for server in list(self.others):
            self.stop_server(server)
        if self.server is not None:
            self.stop_server(self.server)
            self.server = None
        shutil.rmtree(self.folder, ignore_errors=True)


OUT = None
MODE = None


def configure():
    """Takes OUT-FOLDER and MODE from the command line (out of sys.argv, so
    that unittest does not see them); call it before main()."""
    global OUT, MODE
    OUT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/out")
    MODE = sys.argv.pop(1) if len(sys.argv) > 1 else "local"
    if MODE not in ("local", "server"):
        raise SystemExit("mode must be local or server, not " + MODE)
    return OUT, MODE


class ManagerTest(unittest.TestCase):
    """A test case class with one Setup for all of its tests, in the script's mode."""

    EXTRA = ()
    TOOLS = ()

    @classmethod
    def setUpClass(cls):
        cls.setup = Setup(OUT, MODE == "server", cls.EXTRA, cls.TOOLS)
        # tearDownClass does not run when a subclass's setUpClass fails after
        # this; a class cleanup does, so its server never outlives the test.
        cls.addClassCleanup(cls.setup.close)

    @classmethod
    def tearDownClass(cls):
        cls.setup.close()

    def connect(self, **kw):
        return self.setup.connect(**kw)


def run_sql(connection_string, *statements):
    """The statements in a process of their own, one connection (another
    process's change between two connects of the test's)."""
    code = ("import pyodbc, sys\n"
            "c = pyodbc.connect(sys.argv[1], autocommit=True)\n"
            "for s in sys.argv[2:]: c.cursor().execute(s)\n"
            "c.close()\n")
    subprocess.run([sys.executable, "-c", code, connection_string, *statements], check=True,
                   timeout=120)


def client(name, *arguments, setup, timeout=300):
    """Runs the C client NAME (built beside the tests, see tests/dm) with the
    connection string and ARGUMENTS; returns the finished process."""
    path = os.path.join(os.environ.get("VELDR_DM_CLIENTS", ""), name)
    return subprocess.run([path, setup.connection_string(), *arguments],
                          capture_output=True, text=True, timeout=timeout)


def main():
    configure()
    unittest.main(verbosity=2)

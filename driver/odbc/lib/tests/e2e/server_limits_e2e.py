"""A server's limits as a user of the driver meets them: a connection past
the server's connection limit fails at once with a clear message, and a
"server" that takes the connection but answers nothing makes the connect fail
within the data source's receive time-out (RT) instead of hanging.

    server_limits_e2e.py OUT-FOLDER local|server   (runs in server mode)
"""
import os
import socket
import subprocess
import time
import sys
import unittest

import veldr_e2e

# A connection in a process of its own: prints "connected" or "refused: TEXT".
ANOTHER = """
import sys, pyodbc
try:
    pyodbc.connect(sys.argv[1], autocommit=True).close()
    print("connected")
except pyodbc.Error as e:
    print("refused: %s" % e)
"""


class ServerLimits(veldr_e2e.ManagerTest):
    @classmethod
    def setUpClass(cls):
        if veldr_e2e.MODE != "server":
            raise unittest.SkipTest("a test of the server")
        super().setUpClass()

    def connection_string(self, server, timeout=None):
        s = ("DSN=%s;CSF=Yes;NType=tcp;SName=%s;Database=limits;UID=ANNA;PWD=%s;CN=DEMO"
             % (veldr_e2e.DSN, server, veldr_e2e.PASSWORD))
        s += "".join(";%s=%s" % kv for kv in self.setup.server_security()[1])
        return s + (";RT=%d" % timeout if timeout is not None else "")

    def connect_to(self, server, timeout=None):
        import pyodbc
        return pyodbc.connect(self.connection_string(server, timeout), autocommit=True)

    def test_a_connection_past_the_limit_is_refused_with_a_clear_message(self):
        import pyodbc
        out = veldr_e2e.OUT
        db = os.path.join(self.setup.folder, "limits.vdb")
        veldr_e2e.tool(out, "create", db)
        # The password from standard input, as a script gives it.
        subprocess.run([os.path.join(out, "veldr-db"), "add-user", db, "ANNA", "--password-stdin"],
                       input=veldr_e2e.PASSWORD + "\n", text=True, check=True,
                       stdout=subprocess.DEVNULL)
        veldr_e2e.tool(out, "add-member", db, "ANNA", "SUPER")
        server = subprocess.Popen(
            [os.path.join(out, "veldr-server"), db, "--port", "0", "--max-connections", "1",
             *self.setup.server_security()[0]],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = server.stdout.readline().strip()
            self.assertTrue(line.startswith("listening on "), line)
            address = line.split(" ", 2)[2]
            first = self.connect_to(address)
            list(first.cursor().tables())
            # The connections of one process share one session: the second
            # comes from a process of its own.
            start = time.monotonic()
            other = subprocess.run([sys.executable, "-c", ANOTHER, self.connection_string(address)],
                                   capture_output=True, text=True, timeout=60)
            self.assertLess(time.monotonic() - start, 10)
            self.assertIn("refused:", other.stdout, other.stderr)
            self.assertIn("as many connections as it is set to", other.stdout)
            # The first goes on, and its place is free again once it closes.
            list(first.cursor().tables())
            first.close()
            for _ in range(50):
                other = subprocess.run([sys.executable, "-c", ANOTHER,
                                        self.connection_string(address)],
                                       capture_output=True, text=True, timeout=60)
                if "connected" in other.stdout:
                    break
                time.sleep(0.05)
            else:
                self.fail("the freed place was not given to the next connection: " + other.stdout)
        finally:
            server.terminate()
            server.wait(10)
            server.stdout.close()
            server.stderr.close()

    def test_a_server_that_answers_nothing_fails_the_connect_within_the_receive_timeout(self):
        import pyodbc
        mute = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            mute.bind(("127.0.0.1", 0))
            mute.listen(4)
            address = "127.0.0.1:%d" % mute.getsockname()[1]
            for timeout, bad in ((1, None), ("soon", "RT=soon")):
                start = time.monotonic()
                with self.assertRaises(pyodbc.Error) as failed:
                    pyodbc.connect(self.connection_string(address) + ";RT=%s" % timeout,
                                   autocommit=True)
                self.assertLess(time.monotonic() - start, 10, timeout)
                if bad:
                    self.assertIn(bad, str(failed.exception))
                else:
                    self.assertGreaterEqual(time.monotonic() - start, 0.9)
        finally:
            mute.close()


if __name__ == "__main__":
    veldr_e2e.main()

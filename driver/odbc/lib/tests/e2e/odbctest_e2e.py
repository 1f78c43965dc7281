"""veldr-odbctest, the developer's test program, through the driver manager
on the sample database: every row of its join logged in its line form, and
a failed connect logged with the handles' errors."""
import os
import re
import subprocess

import veldr_e2e

JOIN = ("SELECT Sales_Header.No_, Customer.Name FROM Sales_Header, Customer "
        "WHERE Sales_Header.Customer_No_ = Customer.No_ ORDER BY Sales_Header.No_")


class OdbcTestProgram(veldr_e2e.ManagerTest):
    def run_program(self, *arguments, env=None):
        program = os.path.join(veldr_e2e.OUT, "veldr-odbctest")
        return subprocess.run([program, *arguments], capture_output=True, text=True,
                              encoding="cp1252", timeout=300, env=env)

    def test_the_join_logs_every_row_in_order(self):
        c = self.connect()
        want = c.cursor().execute(JOIN).fetchall()
        c.close()  # a local database is the program's only while nobody else has it open
        self.assertGreater(len(want), 0)
        r = self.run_program(self.setup.connection_string())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), len(want), r.stdout)
        for number, (line, row) in enumerate(zip(lines, want), 1):
            self.assertEqual(line, "%8d : %s %s " % (number, row[0], row[1]))

    def test_connection_string_and_query_from_the_environment(self):
        env = dict(os.environ, VELDR_ODBCTEST_CONNECT=self.setup.connection_string(),
                   VELDR_ODBCTEST_QUERY="SELECT COUNT(*) FROM Customer")
        r = self.run_program(env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"^       1 : \d+ \n$")

    def test_failures_are_logged_per_handle(self):
        cases = [
            # A wrong password: the connection's error, nothing else runs.
            ((self.setup.connection_string(password="Xq-not-it-9"),), r"^HDBC  : \w{5} .+$"),
            # A statement the engine refuses: the statement's error.
            ((self.setup.connection_string(), "SELECT Nothing FROM NoSuchTable"),
             r"^HSTMT : \w{5} .+$"),
        ]
        for arguments, pattern in cases:
            with self.subTest(arguments=arguments[1:]):
                r = self.run_program(*arguments)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                lines = r.stdout.splitlines()
                self.assertTrue(lines and all(re.match(pattern, l) for l in lines), r.stdout)
                self.assertNotIn("Xq-not-it-9", r.stdout)

    def test_a_wrong_command_line_is_refused(self):
        r = self.run_program("--no-such-option")
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage", r.stderr)


if __name__ == "__main__":
    veldr_e2e.main()

"""A database without users, through the driver manager: the connect needs
no credentials and gets every right, although the open itself logs nobody
in (the connection's login finds the User table empty).

    connect_no_users_e2e.py OUT-FOLDER local|server
"""
import veldr_e2e


class NoUsers(veldr_e2e.ManagerTest):
    TOOLS = (("remove-user", "ANNA"),)

    def test_a_database_without_users_needs_no_credentials(self):
        c = self.connect(user="", password="")
        try:
            cur = c.cursor()
            cur.execute("CREATE TABLE Open (No S32, Name STRING(30))")
            cur.execute("INSERT INTO Open (No, Name) VALUES (1, 'one')")
            self.assertEqual([tuple(r) for r in cur.execute("SELECT No, Name FROM Open")],
                             [(1, "one")])
        finally:
            c.close()


if __name__ == "__main__":
    veldr_e2e.main()

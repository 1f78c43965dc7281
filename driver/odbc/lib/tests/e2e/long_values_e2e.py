#!/usr/bin/python3
"""Long MEMO and BLOB values through pyodbc, locally or through veldr-server:
what is inserted comes back exactly, also when it is far longer than the
first buffer pyodbc reads into (it sizes the rest by the length the driver
reports).

    long_values_e2e.py OUT-FOLDER local|server
"""
import veldr_e2e

LENGTHS = (10_000, 100_000, 1_000_000)


def text_of(length):
    """A text of LENGTH characters that no piece boundary can hide a slip in."""
    unit = "".join(chr(ord("a") + k % 26) for k in range(997)) + "ÆØÅ"
    return (unit * (length // len(unit) + 1))[:length]


def bytes_of(length):
    return bytes((k * 131 + k // 251) % 256 for k in range(length))


class LongValues(veldr_e2e.ManagerTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        c = cls.setup.connect()
        c.cursor().execute("CREATE TABLE Long_Values (K S32, M MEMO, B BITMAP)")
        c.close()

    def test_memos_and_blobs_come_back_as_inserted(self):
        import pyodbc
        c = self.connect()
        cur = c.cursor()
        for k, length in enumerate(LENGTHS, 1):
            cur.execute("INSERT INTO Long_Values (K, M, B) VALUES (?, ?, ?)",
                        k, text_of(length), pyodbc.Binary(bytes_of(length)))
        for k, length in enumerate(LENGTHS, 1):
            with self.subTest(length=length):
                memo, blob = cur.execute("SELECT M, B FROM Long_Values WHERE K = ?",
                                         k).fetchone()
                self.assertEqual(len(memo), length)
                self.assertTrue(memo == text_of(length), "the memo differs")
                self.assertEqual(len(blob), length)
                self.assertTrue(bytes(blob) == bytes_of(length), "the BLOB differs")
        # Read one after the other in one result, and as the only column.
        rows = cur.execute("SELECT K, M FROM Long_Values ORDER BY K").fetchall()
        self.assertEqual([len(r[1]) for r in rows], list(LENGTHS))
        blobs = [bytes(r[0]) for r in cur.execute("SELECT B FROM Long_Values").fetchall()]
        self.assertEqual(sorted(map(len, blobs)), list(LENGTHS))
        c.close()


if __name__ == "__main__":
    veldr_e2e.main()

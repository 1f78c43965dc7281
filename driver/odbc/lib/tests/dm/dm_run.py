#!/usr/bin/python3
"""Runs one C client of tests/dm on a fresh database through the driver
manager, locally or through a veldr-server of its own:

    dm_run.py OUT-FOLDER local|server CLIENT [ARGS...]

The client gets the connection string as its first argument; its exit code
is the test's. Python only starts things here and never loads the driver, so
this runs in the sanitizer build too (the client carries the sanitizers)."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import veldr_e2e  # noqa: E402


def main():
    out, mode = veldr_e2e.configure()
    client, arguments = sys.argv[1], sys.argv[2:]
    setup = veldr_e2e.Setup(out, mode == "server")
    try:
        r = subprocess.run([client, setup.connection_string(), *arguments], timeout=600)
        return r.returncode
    finally:
        setup.close()


if __name__ == "__main__":
    sys.exit(main())

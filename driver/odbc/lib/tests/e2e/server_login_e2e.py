#!/usr/bin/python3
"""Logins the server checks, as a client on the wire and a user of the driver
meet them: a recorded session played back without the password gets nothing
but a refusal, a wrong password is refused, and failed logins are answered
later and later per address and user up to a limit, while the server serves
the others meanwhile. The server serves plain on loopback here, so that the
wire can be spoken from the test (over TLS the same packets go through the
secured connection).

    server_login_e2e.py OUT-FOLDER local|server   (runs in server mode)
"""
import os
import socket
import struct
import time
import unittest

import pyodbc

import veldr_e2e
from veldr_e2e import PASSWORD

NO_PROOF = 0x1170108      # a login packet without the user's proof before it
LOGIN_LIMIT = 0x1170109   # too many failed logins: refused unchecked
BAD_LOGIN = 0x51304D5     # the user ID or password is not valid
KIND_LOGIN, KIND_PROOF = 1, 0x41


def sealed(packet):
    """The packet with its length word and checksum (the fold of the XOR of
    its words after the first)."""
    packet = bytearray(packet)
    struct.pack_into("<H", packet, 0, len(packet) - 2)
    x = 0
    for (w,) in struct.iter_unpack("<I", bytes(packet[4:])):
        x ^= w
    struct.pack_into("<H", packet, 2, (x >> 16) ^ (x & 0xFFFF))
    return bytes(packet)


def login_packet():
    p = bytearray(32)
    struct.pack_into("<HBB", p, 4, 1, KIND_LOGIN, 0)
    struct.pack_into("<III", p, 20, 17, 1000, 104)
    return sealed(p)


def echo_request(sequence, session):
    p = bytearray(28 + 8)
    struct.pack_into("<HBB", p, 4, sequence, 0, 0)
    struct.pack_into("<I", p, 12, session)
    struct.pack_into("<II", p, 28, 0x35 | (4 << 16), 0x01020304)
    return sealed(p)


def proof_packet(user, password):
    u, pw = user.encode(), password.encode()
    p = bytearray(32 + (len(u) + len(pw) + 3) // 4 * 4)
    struct.pack_into("<HBB", p, 4, 1, KIND_PROOF, 0)
    struct.pack_into("<BBBB", p, 28, 1, len(u), len(pw), 0)
    p[32:32 + len(u) + len(pw)] = u + pw
    return sealed(p)


class Wire:
    """One raw connection to the server."""

    def __init__(self, address):
        host, port = address.rsplit(":", 1)
        self.s = socket.create_connection((host, int(port)), timeout=20)

    def send(self, packet):
        self.s.sendall(packet)

    def packet(self):
        """The next packet, or None when the server closed."""
        head = self.read(2)
        if head is None:
            return None
        return self.read(struct.unpack("<H", head)[0], head)

    def read(self, n, have=b""):
        data = bytes(have)
        while len(data) < len(have) + n:
            chunk = self.s.recv(len(have) + n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def status(self):
        p = self.packet()
        return None if p is None else struct.unpack_from("<I", p, 8)[0]

    def close(self):
        self.s.close()


class ServerLogins(veldr_e2e.ManagerTest):
    @classmethod
    def setUpClass(cls):
        if veldr_e2e.MODE != "server":
            raise unittest.SkipTest("a test of the server")
        cls.setup = veldr_e2e.Setup(veldr_e2e.OUT, True, tls=False,
                                    tools=[("add-user", "BEN", "--password", "ben-pw")])
        cls.address = cls.setup.address

    def test_a_session_played_back_without_the_password_gets_only_a_refusal(self):
        # What a client without the proof sends: the login, then a request.
        w = Wire(self.address)
        w.send(login_packet())
        w.send(echo_request(1, 1))
        reply = w.packet()
        self.assertEqual(len(reply), 32)
        self.assertEqual(struct.unpack_from("<II", reply, 8), (NO_PROOF, 0))
        self.assertIsNone(w.packet(), "the connection is closed after the refusal")
        w.close()
        # A proof with a wrong password, then the login and a request: the
        # refusal of the proof and nothing else.
        for user, password in (("ANNA", "guess"), ("NOBODY", PASSWORD), ("ANNA", "")):
            w = Wire(self.address)
            w.send(proof_packet(user, password) + login_packet() + echo_request(1, 1))
            self.assertEqual(w.status(), BAD_LOGIN, user)
            self.assertIsNone(w.packet(), user)
            w.close()
        # The right proof opens the session.
        w = Wire(self.address)
        w.send(proof_packet("ANNA", PASSWORD))
        self.assertEqual(w.status(), 0)
        w.send(login_packet())
        self.assertEqual(w.status(), 0)
        w.close()

    def test_the_driver_logs_in_only_with_the_users_password(self):
        with self.assertRaises(pyodbc.Error) as e:
            self.connect(user="BEN", password="not-bens")
        self.assertEqual(e.exception.args[0], "28000", e.exception)
        self.connect().close()

    def test_failed_logins_are_slowed_down_per_address_and_user_without_holding_up_others(self):
        # A server of its own: its address ends up past the limit. The
        # process's data source stays the class's one.
        saved = dict(os.environ)
        setup = veldr_e2e.Setup(veldr_e2e.OUT, True, tls=False)
        os.environ.clear()
        os.environ.update(saved)
        try:
            self.slowed_down(setup.address)
            log = setup.stop_server(setup.server)
            setup.server = None
        finally:
            setup.close()
        self.assertIn('failed login of "MALLORY" from 127.0.0.1:', log)
        self.assertIn("refused unchecked: too many failed logins", log)

    def slowed_down(self, address):
        def fail(user="MALLORY", password="wrong"):
            w = Wire(address)
            started = time.monotonic()
            w.send(proof_packet(user, password))
            status = w.status()
            w.close()
            return status, time.monotonic() - started

        waited = []
        for _ in range(5):
            status, seconds = fail()
            self.assertEqual(status, BAD_LOGIN)
            waited.append(seconds)
        # The answers come later and later.
        self.assertTrue(all(b > a for a, b in zip(waited, waited[1:])), waited)
        self.assertGreaterEqual(waited[-1], 0.4, waited)
        # While the sixth failure's answer is held back, another client logs in.
        held = Wire(address)
        started = time.monotonic()
        held.send(proof_packet("MALLORY", "wrong"))
        time.sleep(0.05)
        other = Wire(address)
        other.send(proof_packet("ANNA", PASSWORD))
        self.assertEqual(other.status(), 0)
        other.close()
        served = time.monotonic() - started
        self.assertEqual(held.status(), BAD_LOGIN)
        answered = time.monotonic() - started
        self.assertLess(served, 0.4)
        self.assertGreaterEqual(answered, 0.5)
        held.close()
        # Twenty in a row: from the tenth on the user is refused unchecked,
        # also with the right password...
        statuses = [fail()[0] for _ in range(14)]
        self.assertEqual(statuses, [BAD_LOGIN] * 4 + [LOGIN_LIMIT] * 10)
        self.assertEqual(fail(password=PASSWORD)[0], LOGIN_LIMIT)
        # ... and so is the address, for every user.
        self.assertEqual(fail("ANNA", PASSWORD)[0], LOGIN_LIMIT)


if __name__ == "__main__":
    veldr_e2e.main()

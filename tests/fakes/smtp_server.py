"""An SMTP submission stand-in on 127.0.0.1, on Debian's python3-aiosmtpd.

    smtp = SMTPStandIn(user="fenvale@gmail.com", password="app-password")
    ...  # start the server with SMTP_ADDR=smtp.addr and SMTP_CA_FILE=smtp.ca_file
    msg = smtp.wait_messages(1)[0]
    assert msg.tls and msg.login == "fenvale@gmail.com"
    smtp.close()

    before = smtp.settled_connections()
    ...  # requests that must send nothing; then stop the server, so nothing can come later
    assert smtp.settled_connections() == before

It offers STARTTLS with a certificate made for this run (openssl req, self-signed for
127.0.0.1), requires it before anything but EHLO, and takes AUTH PLAIN only over TLS with
the one user and password it was given. Every accepted message is recorded with its
envelope, raw data, and whether it came over TLS, and every connection is counted.
"""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(directory, host="127.0.0.1"):
    """A self-signed certificate for host (its own authority); returns (cert, key) paths."""
    cert = os.path.join(directory, "smtp-cert.pem")
    key = os.path.join(directory, "smtp-key.pem")
    subprocess.run(
        [
            "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
            "-keyout", key, "-out", cert, "-subj", "/CN=" + host,
            "-addext", "subjectAltName=IP:" + host,
            "-addext", "basicConstraints=critical,CA:TRUE",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    return cert, key


class Message:
    def __init__(self, mail_from, rcpt_tos, data, tls, login):
        self.mail_from = mail_from
        self.rcpt_tos = list(rcpt_tos)
        self.data = data  # raw bytes as received, CR LF line ends, dot-stuffing undone
        self.tls = tls
        self.login = login

    def headers_and_body(self):
        """(list of (name, value) header lines in order, body text)."""
        head, _, body = self.data.partition(b"\r\n\r\n")
        headers = []
        for line in head.split(b"\r\n"):
            name, _, value = line.partition(b":")
            headers.append((name.decode("utf-8"), value.strip().decode("utf-8")))
        return headers, body.decode("utf-8")

    def header(self, name):
        for k, v in self.headers_and_body()[0]:
            if k.lower() == name.lower():
                return v
        return None


class _Handler:
    def __init__(self, owner):
        self.owner = owner

    async def handle_DATA(self, server, session, envelope):
        msg = Message(
            envelope.mail_from,
            envelope.rcpt_tos,
            envelope.original_content or b"",
            session.ssl is not None,
            getattr(session, "fv_login", None),
        )
        with self.owner._lock:
            self.owner.messages.append(msg)
        return "250 OK"


class _CountingController(Controller):
    def __init__(self, owner, *args, **kwargs):
        self._owner = owner
        super().__init__(*args, **kwargs)

    def factory(self):
        # One call per accepted connection, in the order they were accepted.
        with self._owner._lock:
            self._owner._connections += 1
        return super().factory()


class SMTPStandIn:
    def __init__(self, user="fenvale@gmail.com", password="app-password"):
        self.user = user
        self.password = password
        self.messages = []
        self.auth_attempts = []  # (login, password ok, over TLS)
        self._connections = 0  # accepted, the probes of settled_connections and start-up included
        self._probes = 0
        self._lock = threading.Lock()
        self._dir = tempfile.mkdtemp(prefix="fv-smtp-")
        self.ca_file, key = make_certificate(self._dir)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(self.ca_file, key)
        self.port = _free_port()
        self.addr = "127.0.0.1:%d" % self.port
        self._controller = _CountingController(
            self,
            _Handler(self),
            hostname="127.0.0.1",
            port=self.port,
            tls_context=ctx,
            require_starttls=True,
            auth_require_tls=True,
            auth_required=True,
            authenticator=self._authenticate,
        )
        self._controller.start()

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", "replace")
        ok = mechanism == "PLAIN" and login == self.user and auth_data.password.decode("utf-8", "replace") == self.password
        with self._lock:
            self.auth_attempts.append((login, ok, session.ssl is not None))
        if ok:
            session.fv_login = login
        return AuthResult(success=ok)

    def settled_connections(self):
        """How many connections were made so far, counted only once all of them are: a probe
        connects and waits for the greeting, and the stand-in accepts in order, so every
        connection made before the probe has been counted by then. Probes are not counted; the
        stand-in's own check at start-up is."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as probe:
            probe.settimeout(10)
            greeting = probe.recv(512)
            assert greeting.startswith(b"220"), greeting
            probe.sendall(b"QUIT\r\n")
            probe.recv(512)
        with self._lock:
            self._probes += 1
            return self._connections - self._probes

    def wait_messages(self, count=1, timeout=10.0):
        end = time.monotonic() + timeout
        while True:
            with self._lock:
                got = list(self.messages)
            if len(got) >= count:
                return got
            if time.monotonic() > end:
                raise AssertionError("expected %d message(s), got %d" % (count, len(got)))
            time.sleep(0.02)

    def close(self):
        self._controller.stop()
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

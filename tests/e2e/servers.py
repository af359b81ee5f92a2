"""Storage servers for the remote-repository tests, started and stopped by the
tests on 127.0.0.1 only:

- S3Server: moto's S3 server (Debian's python3-moto) in this process, with
  request signatures checked: one IAM user whose access key may do anything
  in S3, and every request signed with that key or refused
  (SignatureDoesNotMatch / InvalidAccessKeyId), as a real S3 storage does.
- RestServer: Debian's restic-rest-server with a private htpasswd file.

A missing server package fails the test in CI (CI is set) and skips it with
the reason on a developer machine; scripts/setup installs both."""

import contextlib
import json
import logging
import os
import shutil
import socket
import subprocess
import time
import unittest

import make_repository

START_TIMEOUT = 20  # seconds a server may take to accept connections


def require(available, what):
    """Fails (in CI) or skips (elsewhere) when a server package is missing."""
    if available:
        return
    message = "%s is missing: scripts/setup installs it" % what
    if os.environ.get("CI"):
        raise RuntimeError(message)
    raise unittest.SkipTest(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process=None):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError("the server ended at start (exit %d)" % process.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("no server on 127.0.0.1:%d after %d s" % (port, START_TIMEOUT))


@contextlib.contextmanager
def environment(env):
    """os.environ with extra entries (Linux restic reads the storage's keys there)."""
    saved = {name: os.environ.get(name) for name in env}
    os.environ.update(env)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def make_remote_repository(location, env, workdir, password):
    """make_repository's demo layout in a remote repository; returns its snapshots."""
    with environment(env):
        return make_repository.make_repository(location, workdir, password, "demo")


class S3Server:
    """moto's S3 server with signature checking, on a free loopback port."""

    BUCKET = "tarnwick-e2e"

    def __init__(self):
        try:
            from moto import settings
            from moto.core import DEFAULT_ACCOUNT_ID
            from moto.iam.models import iam_backends
            from moto.server import ThreadedMotoServer
        except ImportError as error:
            require(False, "moto's S3 server (python3-moto, python3-flask-cors: %s)" % error)
        logging.getLogger("werkzeug").setLevel(logging.ERROR)
        iam = iam_backends[DEFAULT_ACCOUNT_ID]["aws"]
        iam.create_user("us-east-1", "restic")
        iam.put_user_policy("restic", "s3", json.dumps({
            "Version": "2012-10-17",
            "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}))
        key = iam.create_access_key("restic")
        self.access_key_id = key.access_key_id
        self.secret_access_key = key.secret_access_key
        # From the first request on, every request must be signed by a known key.
        settings.INITIAL_NO_AUTH_ACTION_COUNT = 0
        self.port = free_port()
        self._server = ThreadedMotoServer(ip_address="127.0.0.1", port=self.port, verbose=False)
        self._server.start()
        wait_for_port(self.port)

    def location(self, name):
        return "s3:http://127.0.0.1:%d/%s/%s" % (self.port, self.BUCKET, name)

    def credentials(self, secret=None):
        return {"AWS_ACCESS_KEY_ID": self.access_key_id,
                "AWS_SECRET_ACCESS_KEY": secret or self.secret_access_key}

    def stop(self):
        self._server.stop()


class RestServer:
    """restic-rest-server with one user in a private htpasswd file."""

    PROGRAM = "restic-rest-server"

    def __init__(self, root, user, password):
        program = shutil.which(self.PROGRAM) or shutil.which("rest-server")
        require(program, "restic's REST server (restic-rest-server)")
        htpasswd = shutil.which("htpasswd")
        require(htpasswd, "htpasswd (apache2-utils)")
        self.root = os.path.join(root, "rest-server")
        os.makedirs(self.root)
        password_file = os.path.join(self.root, ".htpasswd-private")
        subprocess.run([htpasswd, "-B", "-b", "-c", password_file, user, password], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        self.user, self.password = user, password
        self.port = free_port()
        self._log = open(os.path.join(root, "rest-server.log"), "wb")
        self._process = subprocess.Popen(
            [program, "--listen", "127.0.0.1:%d" % self.port, "--path", os.path.join(self.root, "data"),
             "--htpasswd-file", password_file],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT)
        try:
            wait_for_port(self.port, self._process)
        except Exception:
            self.stop()
            raise

    def location(self, name, password=None):
        return "rest:http://%s:%s@127.0.0.1:%d/%s" % (self.user, password or self.password, self.port, name)

    def stop(self):
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._log.close()

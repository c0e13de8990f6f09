"""A real `hollin serve` on 127.0.0.1 with one account, and the S3 clients pointed at it.

The server runs on a fresh folder store in a temporary directory; clients get their own
empty HOME so no user configuration leaks into a test.
"""

import hashlib
import http.client
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import threading
import time

ACCESS = "e2e-access"
REGION = "us-east-1"
START_TIMEOUT = 60


def hollin_binary():
    binary = os.environ.get("HOLLIN_BINARY")
    if not binary:
        raise RuntimeError("HOLLIN_BINARY must name the built hollin executable")
    return binary


class HollinServer:
    def __init__(self, bucket_deletion=True, extra_account_args=(), serve_env=None,
                 store_setup=None, serve_args=(), base_dir=None, tls=False):
        """serve_env: environment variables added to the server's (only `serve` reads them).
        store_setup: called with the empty store folder before the account is made (to mount a
        file system there, say). serve_args: more options of `serve`. base_dir: the folder the
        temporary store goes in (the system's temporary folder by default). tls: serve HTTPS
        with a self-signed certificate for 127.0.0.1 (`cert` names it for clients)."""
        self.tls = tls
        self.cert = None
        self.key = None
        self.base_dir = base_dir
        self.store_setup = store_setup
        self.serve_args = list(serve_args)
        self.hollin = hollin_binary()
        self.serve_env = dict(serve_env or {})
        self.bucket_deletion = bucket_deletion
        self.extra_account_args = list(extra_account_args)
        self.access = ACCESS
        self.secret = None
        self.port = None
        self.endpoint = None
        self._process = None
        self._output = []
        self._tmp = None

    # -- life cycle -------------------------------------------------------------------
    def start(self):
        self._tmp = tempfile.mkdtemp(prefix="hollin-e2e-", dir=self.base_dir)
        self.root = pathlib.Path(self._tmp)
        self.store = self.root / "store"
        self.home = self.root / "home"
        self.store.mkdir()
        self.home.mkdir()
        if self.store_setup is not None:
            self.store_setup(self.store)
        args = [self.hollin, "account", "create", "--folder", str(self.store), self.access,
                "--json"] + self.extra_account_args
        if self.bucket_deletion:
            args.append("--bucket-deletion")
        created = subprocess.run(args, capture_output=True, text=True, timeout=60)
        if created.returncode != 0:
            raise RuntimeError("account create failed: " + created.stdout + created.stderr)
        self.secret = json.loads(created.stdout)["secret"]
        self._launch()
        self._write_client_configs()
        return self

    def _make_certificate(self):
        """A self-signed certificate for 127.0.0.1 and its key, made once per server."""
        self.cert = self.root / "cert.pem"
        self.key = self.root / "key.pem"
        if not self.cert.exists():
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                            "2", "-subj", "/CN=127.0.0.1", "-addext",
                            "subjectAltName=IP:127.0.0.1", "-keyout", str(self.key), "-out",
                            str(self.cert)], check=True, capture_output=True, timeout=60)

    def _launch(self):
        self.port = None
        self._output = []
        args = [self.hollin, "serve", "--folder", str(self.store), "--ip", "127.0.0.1", "--port",
                "0"]
        if self.tls:
            self._make_certificate()
            args += ["--cert-file", str(self.cert), "--key-file", str(self.key)]
        self._process = subprocess.Popen(
            args + self.serve_args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            env=dict(os.environ, **self.serve_env))
        ready = threading.Event()
        threading.Thread(target=self._drain, args=(ready,), daemon=True).start()
        if not ready.wait(START_TIMEOUT) or self.port is None:
            output = "".join(self._output)
            self.stop()
            raise RuntimeError("server did not start: " + output)
        self.endpoint = "%s://127.0.0.1:%d" % ("https" if self.tls else "http", self.port)

    def _drain(self, ready):
        for line in self._process.stdout:
            self._output.append(line)
            if line.startswith("Serving on ") and self.port is None:
                self.port = int(line.strip().rsplit(":", 1)[1])
                ready.set()
        ready.set()

    def stop(self):
        if self._process is not None:
            self._process.terminate()
            self._process.stdout.close()
            try:
                self._process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self._process = None
        if self._tmp is not None:
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None

    def crash(self):
        """Ends the server with SIGKILL, as a power cut would; the store stays."""
        self._process.kill()
        self._process.wait()
        self._process.stdout.close()
        self._process = None

    def restart(self):
        """Serves the same store again (after crash()), on a new port."""
        self._launch()
        self._write_client_configs()
        return self

    def output(self):
        """What the server printed so far (banner, logs)."""
        return "".join(self._output)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- store ------------------------------------------------------------------------
    def bucket_path(self, bucket):
        return self.store / "hollin" / self.access / bucket

    # -- clients ----------------------------------------------------------------------
    def _write_client_configs(self):
        self.s3cmd_config = self.root / "s3cmd.cfg"
        self.rclone_config = self.root / "rclone.conf"
        self.rclone_config.write_text("")

    def client_env(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "AWS_ACCESS_KEY_ID": self.access,
            "AWS_SECRET_ACCESS_KEY": self.secret,
            "AWS_DEFAULT_REGION": REGION,
            "AWS_CONFIG_FILE": str(self.home / "aws-config"),
            "AWS_SHARED_CREDENTIALS_FILE": str(self.home / "aws-credentials"),
            "AWS_EC2_METADATA_DISABLED": "true",
            "AWS_PAGER": "",
            "RCLONE_CONFIG": str(self.rclone_config),
            "RCLONE_CONFIG_HOLLIN_TYPE": "s3",
            "RCLONE_CONFIG_HOLLIN_PROVIDER": "Other",
            "RCLONE_CONFIG_HOLLIN_ACCESS_KEY_ID": self.access,
            "RCLONE_CONFIG_HOLLIN_SECRET_ACCESS_KEY": self.secret,
            "RCLONE_CONFIG_HOLLIN_ENDPOINT": self.endpoint,
            "RCLONE_CONFIG_HOLLIN_REGION": REGION,
            "RCLONE_CONFIG_HOLLIN_FORCE_PATH_STYLE": "true",
        }
        return env

    def _run(self, args, check, input_bytes=None, timeout=300):
        done = subprocess.run(args, env=self.client_env(), capture_output=True,
                              input=input_bytes, timeout=timeout)
        done.stdout = done.stdout.decode("utf-8", "replace")
        done.stderr = done.stderr.decode("utf-8", "replace")
        if check and done.returncode != 0:
            raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), done.returncode,
                                                         done.stdout, done.stderr))
        return done

    def aws(self, *args, check=True, input_bytes=None):
        return self._run(["aws", "--endpoint-url", self.endpoint] + list(args), check,
                         input_bytes)

    def s3cmd(self, *args, check=True, v2=False):
        self.s3cmd_config.write_text(
            "[default]\n"
            "access_key = %s\nsecret_key = %s\n"
            "host_base = 127.0.0.1:%d\nhost_bucket = 127.0.0.1:%d\n"
            "use_https = False\nbucket_location = %s\nsignature_v2 = %s\n"
            % (self.access, self.secret, self.port, self.port, REGION, "True" if v2 else "False"))
        return self._run(["s3cmd", "-c", str(self.s3cmd_config)] + list(args), check)

    def rclone(self, *args, check=True):
        return self._run(["rclone"] + list(args), check)

    def boto3(self, signature="s3v4", **config):
        import boto3
        from botocore.config import Config
        return boto3.session.Session().client(
            "s3", endpoint_url=self.endpoint, region_name=REGION,
            aws_access_key_id=self.access, aws_secret_access_key=self.secret,
            config=Config(signature_version=signature, s3={"addressing_style": "path"},
                          retries={"max_attempts": 1}, **config))

    def create_account(self, access, *options):
        """Adds an account to the running server's store; returns its secret key."""
        created = subprocess.run([self.hollin, "account", "create", "--folder", str(self.store),
                                  access, "--json"] + list(options),
                                 capture_output=True, text=True, timeout=60)
        if created.returncode != 0:
            raise RuntimeError("account create failed: " + created.stdout + created.stderr)
        return json.loads(created.stdout)["secret"]

    def request(self, method, path_and_query, headers=None, body=b"", sign=True, timeout=60,
                keys=None):
        """One exact request; returns (status, lower-cased headers, body bytes). keys is an
        (access, secret) pair to sign with instead of the server's account."""
        headers = dict(headers or {})
        if sign:
            headers = self._signed_headers(method, path_and_query, headers, body,
                                           keys or (self.access, self.secret))
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request(method, path_and_query, body=body, headers=headers)
            response = connection.getresponse()
            data = response.read()
            return (response.status, {k.lower(): v for k, v in response.getheaders()}, data)
        finally:
            connection.close()

    def _signed_headers(self, method, path_and_query, headers, body, keys):
        return signed_headers(self.endpoint, method, path_and_query, headers, body, keys)


class OtherServer(HollinServer):
    """A second `hollin serve` on the first one's store and account (`store` is that store,
    or the same file system mounted elsewhere)."""

    def __init__(self, first, store):
        super().__init__()
        self.root, self.store, self.home = first.root, store, first.home
        self.access, self.secret = first.access, first.secret
        self._launch()
        self._write_client_configs()

    def stop(self):
        self._tmp = None  # the store belongs to the first server
        super().stop()


def signed_headers(endpoint, method, path_and_query, headers, body, keys):
    """Version-4 header signature of one request to endpoint; returns the headers to send."""
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

    lowered = {k.lower(): v for k, v in headers.items()}
    payload = lowered.get("x-amz-content-sha256")
    if payload is None:
        payload = hashlib.sha256(body if isinstance(body, bytes) else b"").hexdigest() \
            if body is not None and not hasattr(body, "read") else "UNSIGNED-PAYLOAD"
        headers["x-amz-content-sha256"] = payload

    class Signer(S3SigV4Auth):
        def payload(self, request):
            return payload

    url = endpoint + path_and_query
    request = AWSRequest(method=method, url=url, data=body, headers=headers)
    Signer(Credentials(*keys), "s3", REGION).add_auth(request)
    return dict(request.headers.items())


def wait_until(predicate, timeout=10.0, interval=0.05):
    """Polls predicate until it is true or the timeout passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class KeptAliveConnection:
    """Exact requests over one kept-alive connection to a server, signed with its account
    unless sign is false; each answer is (status, lower-cased headers, body bytes). Every
    request after the first must travel on the same socket, so an answer that left the
    connection unusable (a body not read to its end, a wrong length) fails the next one."""

    def __init__(self, server, timeout=60):
        self.server = server
        self.connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
        self.socket = None

    def request(self, method, path_and_query, headers=None, body=b"", sign=True):
        headers = dict(headers or {})
        if sign:
            headers = signed_headers(self.server.endpoint, method, path_and_query, headers, body,
                                     (self.server.access, self.server.secret))
        self.connection.request(method, path_and_query, body=body, headers=headers)
        if self.socket is None:
            self.socket = self.connection.sock
        elif self.connection.sock is not self.socket:
            raise AssertionError("the connection was not kept alive before " + path_and_query)
        response = self.connection.getresponse()
        data = response.read()
        if response.will_close:
            raise AssertionError("the server closes the connection after " + path_and_query)
        return response.status, {k.lower(): v for k, v in response.getheaders()}, data

    def close(self):
        self.connection.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

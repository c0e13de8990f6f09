"""Resident memory of a real `hollin serve`: idle after start, with many idle keep-alive
connections, and at its peak while many large uploads stream in at once.

Usage: memory_driver.py [idle-connections] [uploads] [upload-MiB]   (default 10000 64 256)
"""

import http.client
import os
import pathlib
import resource
import socket
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import hollin_e2e  # noqa: E402


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def idle_connections(server, count):
    """Opens count connections, each answered once (a keep-alive GET) and then left idle."""
    sockets = []
    request = b"GET /-/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", server.port))
        s.sendall(request)
        sockets.append(s)
    for s in sockets:
        s.settimeout(30)
        got = b""
        while b"\r\n\r\n" not in got:
            got += s.recv(4096)
        assert got.startswith(b"HTTP/1.1 200"), got[:80]
    return sockets


class Zeros:
    """A body of `size` bytes read in 1 MiB pieces, never held whole."""

    def __init__(self, size):
        self.left = size
        self.piece = os.urandom(1 << 20)

    def read(self, n=-1):
        n = min(self.left, len(self.piece) if n < 0 else min(n, len(self.piece)))
        self.left -= n
        return self.piece[:n]


def upload(server, key, size, results):
    headers = server._signed_headers("PUT", "/bench/" + key,
                                     {"x-amz-content-sha256": "UNSIGNED-PAYLOAD",
                                      "Content-Length": str(size)},
                                     None, (server.access, server.secret))
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=600)
    try:
        connection.putrequest("PUT", "/bench/" + key, skip_accept_encoding=True)
        for name, value in headers.items():
            connection.putheader(name, value)
        connection.endheaders()
        body = Zeros(size)
        while True:
            piece = body.read()
            if not piece:
                break
            connection.send(piece)
        response = connection.getresponse()
        response.read()
        results.append(response.status)
    finally:
        connection.close()


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    uploads = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    size = (int(sys.argv[3]) if len(sys.argv) > 3 else 256) << 20
    limit = count + 1000
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, max(limit, resource.getrlimit(
        resource.RLIMIT_NOFILE)[1])))
    with hollin_e2e.HollinServer() as server:
        pid = server._process.pid
        time.sleep(1)
        print(f"idle after start:            {rss_mib(pid):7.1f} MiB resident "
              f"(goal < 16), {open_descriptors(pid)} descriptors")
        sockets = idle_connections(server, count)
        time.sleep(1)
        print(f"{count} idle keep-alive connections: {rss_mib(pid):7.1f} MiB resident "
              f"(goal < 256), {open_descriptors(pid)} descriptors")
        for s in sockets:
            s.close()
        time.sleep(2)
        print(f"after they closed:           {rss_mib(pid):7.1f} MiB resident, "
              f"{open_descriptors(pid)} descriptors")

        status, _, body = server.request("PUT", "/bench")
        assert status == 200, body
        peak, results, done = 0.0, [], threading.Event()

        def sample():
            nonlocal peak
            while not done.is_set():
                peak = max(peak, rss_mib(pid))
                time.sleep(0.1)

        sampler = threading.Thread(target=sample)
        sampler.start()
        started = time.monotonic()
        threads = [threading.Thread(target=upload, args=(server, f"large-{i}", size, results))
                   for i in range(uploads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        done.set()
        sampler.join()
        ok = sum(1 for r in results if r == 200)
        print(f"{uploads} concurrent uploads of {size >> 20} MiB: peak {peak:7.1f} MiB resident "
              f"(goal < 256), {ok}/{uploads} answered 200, "
              f"{uploads * size / elapsed / 1e6:.0f} MB/s together")
        for i in range(uploads):
            (server.bucket_path("bench") / "0" / f"large-{i}").unlink(missing_ok=True)


if __name__ == "__main__":
    main()

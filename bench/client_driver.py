"""Client figures against a running build (started here through the end-to-end fixture),
one run each: a file uploaded and downloaded with `hollin upload` / `hollin download` over
HTTP versus `aws s3 cp` both ways against the same server, with the peak resident memory
of each client process (its rusage maximum).
Usage: HOLLIN_BINARY=build-bench/hollin python3 bench/client_driver.py [MiB]"""

import hashlib
import os
import pathlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import hollin_e2e  # noqa: E402

MIB = 1024 * 1024


def run(args, env):
    """Runs one client; returns (seconds, peak resident MiB of that process)."""
    start = time.monotonic()
    process = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(args), process.stderr.read()))
    process.stderr.close()
    return seconds, usage.ru_maxrss / 1024


def digest(path):
    sha = hashlib.sha256()
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(MIB), b""):
            sha.update(block)
    return sha.hexdigest()


def main():
    size_mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    with hollin_e2e.HollinServer() as server:
        env = server.client_env()
        hollin = server.hollin
        subprocess.run([hollin, "profile", "set", "bench", "--remote", server.endpoint,
                        "--access", server.access, "--secret", server.secret],
                       env=env, check=True, capture_output=True)
        subprocess.run([hollin, "new", "bench/bench"], env=env, check=True)
        work = pathlib.Path(tempfile.mkdtemp(dir=server.root))
        source = work / "source.bin"
        with open(source, "wb") as out:
            for _ in range(size_mib):
                out.write(os.urandom(MIB))
        want = digest(source)
        rows = [
            ("hollin upload", [hollin, "upload", "bench/bench/h.bin", "--src", str(source)]),
            ("aws s3 cp up", ["aws", "--endpoint-url", server.endpoint, "s3", "cp",
                              str(source), "s3://bench/a.bin"]),
            ("hollin download", [hollin, "download", "bench/bench/h.bin", "--dst",
                                 str(work / "h.out")]),
            ("aws s3 cp down", ["aws", "--endpoint-url", server.endpoint, "s3", "cp",
                                "s3://bench/a.bin", str(work / "a.out")]),
        ]
        for name, args in rows:
            seconds, peak = run(args, env)
            print("%-16s %d MiB: %6.2f s %7.0f MB/s  peak RSS %5.1f MiB" % (
                name, size_mib, seconds, size_mib * MIB / seconds / 1e6, peak))
        for out in ("h.out", "a.out"):
            if digest(work / out) != want:
                raise RuntimeError(out + " differs from the source")


if __name__ == "__main__":
    main()

"""Server-to-server copy figures, one run each: a bucket of small objects (4 KiB to 1 MiB)
plus two large ones on one `hollin serve`, copied to a second `hollin serve` on loopback
with `hollin copy` and with `rclone copy`, with the objects and megabytes per second and the
peak resident memory of each client process (its rusage maximum). Both copies are checked
object by object (count, sizes, and the sha256 of a sample).
Usage: HOLLIN_BINARY=build-bench/hollin python3 bench/copy_between_driver.py [N] [MiB]"""

import hashlib
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import hollin_e2e  # noqa: E402

MIB = 1024 * 1024


def run(args, env):
    """Runs one client; returns (seconds, peak resident MiB of that process). The peak comes
    from /usr/bin/time: a child forked from this Python process would count Python's own
    pages as its peak."""
    start = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-f", "peak-kib %M"] + args, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(args), done.stderr))
    peak = int(done.stderr.decode().rsplit("peak-kib ", 1)[1].split()[0])
    return seconds, peak / 1024


def rclone_remote(env, name, server):
    prefix = "RCLONE_CONFIG_%s_" % name.upper()
    env.update({
        prefix + "TYPE": "s3", prefix + "PROVIDER": "Other",
        prefix + "ACCESS_KEY_ID": server.access, prefix + "SECRET_ACCESS_KEY": server.secret,
        prefix + "ENDPOINT": server.endpoint, prefix + "REGION": hollin_e2e.REGION,
        prefix + "FORCE_PATH_STYLE": "true",
    })


def check(client, bucket, want, sample):
    got = {}
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket):
        got.update({o["Key"]: o["Size"] for o in page.get("Contents", [])})
    if got != want:
        raise RuntimeError("%s: %d objects, %d expected, or sizes differ" % (
            bucket, len(got), len(want)))
    for key, digest in sample.items():
        body = client.get_object(Bucket=bucket, Key=key)["Body"]
        sha = hashlib.sha256()
        for block in iter(lambda: body.read(MIB), b""):
            sha.update(block)
        if sha.hexdigest() != digest:
            raise RuntimeError("%s/%s differs from the source" % (bucket, key))


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    large_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    with hollin_e2e.HollinServer() as source, hollin_e2e.HollinServer() as target:
        env = source.client_env()
        rclone_remote(env, "src", source)
        rclone_remote(env, "dst", target)
        hollin = source.hollin
        for name, server in (("src", source), ("dst", target)):
            subprocess.run([hollin, "profile", "set", name, "--remote", server.endpoint,
                            "--access", server.access, "--secret", server.secret],
                           env=env, check=True, capture_output=True)
        # The source bucket, written from local files with rclone.
        local = pathlib.Path(tempfile.mkdtemp(dir=source.root))
        rng = random.Random(17)
        sizes = {}
        sample = {}
        for i in range(count):
            key = "small/%02d/%05d.bin" % (i % 50, i)
            size = rng.randint(4 * 1024, MIB)
            sizes[key] = size
        for i in range(2):
            sizes["large/%d.bin" % i] = large_mib * MIB
        for key, size in sizes.items():
            path = local / key
            path.parent.mkdir(parents=True, exist_ok=True)
            with open(path, "wb") as out:
                left = size
                sha = hashlib.sha256()
                while left > 0:
                    block = os.urandom(min(left, 8 * MIB))
                    out.write(block)
                    sha.update(block)
                    left -= len(block)
            if key.startswith("large/") or key.endswith("7.bin"):
                sample[key] = sha.hexdigest()
        subprocess.run(["rclone", "mkdir", "src:bench"], env=env, check=True)
        subprocess.run(["rclone", "copy", str(local), "src:bench"], env=env, check=True)
        for bucket in ("by-hollin", "by-rclone"):
            subprocess.run(["rclone", "mkdir", "dst:" + bucket], env=env, check=True)
        total = sum(sizes.values())
        print("source: %d objects, %.0f MB" % (len(sizes), total / 1e6))
        rows = [
            ("hollin copy", [hollin, "copy", "src/bench", "dst/by-hollin"]),
            ("rclone copy", ["rclone", "copy", "src:bench", "dst:by-rclone"]),
        ]
        s3 = target.boto3()
        for name, args in rows:
            seconds, peak = run(args, env)
            print("%-12s %6.2f s %8.1f objects/s %7.1f MB/s  peak RSS %6.1f MiB" % (
                name, seconds, len(sizes) / seconds, total / seconds / 1e6, peak))
        for bucket in ("by-hollin", "by-rclone"):
            check(s3, bucket, sizes, sample)


if __name__ == "__main__":
    main()

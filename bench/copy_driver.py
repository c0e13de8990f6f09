"""CopyObject of a 1 GiB object against a real `hollin serve` (whole: the kernel copies and
the ETag is kept; ranged over all bytes: the bytes pass through the buffer for their MD5),
next to `cp --reflink=auto` of the stored file on the same file system, in the same run.
The store lives under $TMPDIR, so the caller picks the file system."""

import os
import pathlib
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import hollin_e2e  # noqa: E402

GIB = 1024 * 1024 * 1024
ROUNDS = 3


def timed(action, cleanup):
    times = []
    for _ in range(ROUNDS):
        started = time.perf_counter()
        action()
        times.append(time.perf_counter() - started)
        cleanup()
    return statistics.median(times)


def fill(path):
    block = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for _ in range(GIB >> 20):
            out.write(block)


def main():
    with hollin_e2e.HollinServer() as server:
        fs_type = subprocess.run(["stat", "-f", "-c", "%T", str(server.store)],
                                 capture_output=True, text=True).stdout.strip()
        s3 = server.boto3()
        s3.create_bucket(Bucket="bench")
        source = server.root / "source.bin"
        fill(source)
        s3.upload_file(str(source), "bench", "big")
        source.unlink()
        stored = server.bucket_path("bench") / "0" / "big"

        def drop(key):
            return lambda: s3.delete_object(Bucket="bench", Key=key)

        whole = timed(lambda: s3.copy_object(Bucket="bench", Key="whole",
                                             CopySource={"Bucket": "bench", "Key": "big"}),
                      drop("whole"))
        status = []
        ranged = timed(lambda: status.append(server.request(
            "PUT", "/bench/ranged", headers={"x-amz-copy-source": "bench/big",
                                             "x-amz-copy-source-range": "bytes=0-%d" % (GIB - 1)},
            timeout=600)[0]), drop("ranged"))
        assert status == [200] * ROUNDS, status
        target = server.root / "cp.bin"

        def cp(sync):
            subprocess.run(["cp", "--reflink=auto", str(stored), str(target)], check=True)
            if sync:
                fd = os.open(target, os.O_RDONLY)
                os.fsync(fd)
                os.close(fd)

        plain = timed(lambda: cp(False), target.unlink)
        synced = timed(lambda: cp(True), target.unlink)
        print("file system %s, 1 GiB, median of %d:" % (fs_type, ROUNDS))
        print("  CopyObject (whole, kernel copy, flushed)    %7.3f s" % whole)
        print("  CopyObject (ranged, MD5 through buffer)     %7.3f s" % ranged)
        print("  cp --reflink=auto                           %7.3f s" % plain)
        print("  cp --reflink=auto + fsync                   %7.3f s" % synced)


if __name__ == "__main__":
    main()

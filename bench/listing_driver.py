"""Lists buckets of 10,000 and 200,000 objects page by page (max-keys 1000) against a real
`hollin serve` and prints the total time and the time per page for each: once right after
the bucket was filled, and once more after it has settled. The server keeps the sorted entries
of a large folder only once the folder has been unchanged for two seconds (time stamps are
coarse, and servers sharing a store see each other's changes only through them), so the
first pass shows a folder still being written, the second one a folder at rest."""

import os
import pathlib
import re
import sys
import time
import urllib.parse

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import hollin_e2e  # noqa: E402

TOKEN = re.compile(rb"<NextContinuationToken>([^<]*)</NextContinuationToken>")


# The metadata record a PUT of one byte leaves on its file, so listings read real records.
RECORD = b'{"content-type":"binary/octet-stream","etag":"9dd4e461268c8034f5c8564e155c67a6"}'


def fill(server, bucket, count, flat):
    status, _, body = server.request("PUT", "/" + bucket)
    assert status == 200, body
    layer = server.bucket_path(bucket) / "0"
    for i in range(count):
        name = "o%06d" % i if flat else "d%03d/o%06d" % (i // 1000, i)
        path = layer / name
        if not flat and i % 1000 == 0:
            path.parent.mkdir()
        path.write_bytes(b"x")
        os.setxattr(path, "user.larder-meta", RECORD)


def list_all(server, bucket):
    token, pages, keys, times = None, 0, 0, []
    while True:
        query = {"list-type": "2", "max-keys": "1000"}
        if token is not None:
            query["continuation-token"] = token
        started = time.perf_counter()
        status, _, body = server.request("GET", "/%s?%s" % (bucket, urllib.parse.urlencode(query)))
        times.append(time.perf_counter() - started)
        assert status == 200, body
        pages += 1
        keys += body.count(b"<Contents>")
        found = TOKEN.search(body)
        if not found:
            return pages, keys, times
        token = found.group(1).decode()


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [10000, 200000]
    with hollin_e2e.HollinServer() as server:
        for flat in (False, True):
            for count in sizes:
                bucket = "bench-%s-%d" % ("flat" if flat else "nested", count)
                fill(server, bucket, count, flat)
                for when in ("fresh", "settled"):
                    if when == "settled":
                        time.sleep(2.5)
                    pages, keys, times = list_all(server, bucket)
                    assert keys == count, (keys, count)
                    total = sum(times)
                    print("%-6s %7d objects, %-7s: %4d pages, total %7.3f s, per page mean "
                          "%6.2f ms, first %6.2f ms, last %6.2f ms, max %6.2f ms"
                          % ("flat" if flat else "nested", count, when, pages, total,
                             1000 * total / pages, 1000 * times[0], 1000 * times[-1],
                             1000 * max(times)), flush=True)


if __name__ == "__main__":
    main()

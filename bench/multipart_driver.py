"""Multipart figures against a running release build (started here through the end-to-end
fixture), one run each:
  1. a 1 GiB file uploaded with aws-cli in 8 MiB parts, 10 in parallel, versus the same
     file as one PUT (aws-cli with a threshold above the size);
  2. completion of a 1 GiB upload of 128 parts versus `cp --reflink=auto` of the same bytes
     on the same file system, with and without flushing the copy to disk as the completion
     does.
Usage: HOLLIN_BINARY=build-bench/hollin python3 bench/multipart_driver.py [MiB]"""

import os
import pathlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import hollin_e2e  # noqa: E402

MIB = 1024 * 1024


def timed(work):
    start = time.monotonic()
    work()
    return time.monotonic() - start


def main():
    size_mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    with hollin_e2e.HollinServer() as server:
        s3 = server.boto3()
        s3.create_bucket(Bucket="bench")
        work = pathlib.Path(tempfile.mkdtemp(dir=server.root))
        source = work / "source.bin"
        with open(source, "wb") as out:
            for _ in range(size_mib):
                out.write(os.urandom(MIB))
        config = pathlib.Path(server.client_env()["AWS_CONFIG_FILE"])

        def aws_cp(key, threshold):
            config.write_text("[default]\ns3 =\n  multipart_threshold = %s\n"
                              "  multipart_chunksize = 8MB\n  max_concurrent_requests = 10\n"
                              % threshold)
            server.aws("s3", "cp", str(source), "s3://bench/" + key)

        parallel = timed(lambda: aws_cp("parallel.bin", "8MB"))
        single = timed(lambda: aws_cp("single.bin", "64GB"))
        print("upload %d MiB: aws-cli 8 MiB parts x10 %.2f s (%.0f MB/s), one PUT %.2f s "
              "(%.0f MB/s)" % (size_mib, parallel, size_mib * MIB / parallel / 1e6, single,
                               size_mib * MIB / single / 1e6))

        parts = 128
        part_size = size_mib * MIB // parts
        upload = s3.create_multipart_upload(Bucket="bench", Key="joined.bin")["UploadId"]
        listed = []
        with open(source, "rb") as data:
            for number in range(1, parts + 1):
                answer = s3.upload_part(Bucket="bench", Key="joined.bin", UploadId=upload,
                                        PartNumber=number, Body=data.read(part_size))
                listed.append({"PartNumber": number, "ETag": answer["ETag"]})
        complete = timed(lambda: s3.complete_multipart_upload(
            Bucket="bench", Key="joined.bin", UploadId=upload,
            MultipartUpload={"Parts": listed}))
        copy_target = server.bucket_path("bench") / "cp-reflink.bin"
        subprocess.run(["sync"], check=True)
        cp = timed(lambda: subprocess.run(
            ["cp", "--reflink=auto", str(source), str(copy_target)], check=True))
        # The completion flushes the object to disk before answering; so does this copy.
        synced_target = server.bucket_path("bench") / "cp-reflink-synced.bin"
        cp_synced = timed(lambda: subprocess.run(
            ["sh", "-c", 'cp --reflink=auto "$0" "$1" && sync "$1"', str(source),
             str(synced_target)], check=True))
        print("completion of %d parts (%d MiB): %.2f s; cp --reflink=auto: %.2f s (ratio %.2f); "
              "cp then sync of the copy: %.2f s (ratio %.2f)"
              % (parts, size_mib, complete, cp, complete / cp, cp_synced, complete / cp_synced))


if __name__ == "__main__":
    main()

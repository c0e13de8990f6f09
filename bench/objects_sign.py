#!/usr/bin/python3
"""Prints the headers of one request signed with version 4 in the Authorization header, one
"Name: value" a line, for curl -H and wrk -H. The payload is declared "UNSIGNED-PAYLOAD", so
the same headers fit any body, and they stay valid for the server's allowed clock skew.
Usage: objects_sign.py METHOD URL ACCESS_KEY SECRET_KEY [REGION]
"""
import datetime
import hashlib
import hmac
import sys
import urllib.parse


def hmac_sha256(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def main():
    method, url, access, secret = sys.argv[1:5]
    region = sys.argv[5] if len(sys.argv) > 5 else "us-east-1"
    parts = urllib.parse.urlsplit(url)
    if parts.query:
        sys.exit("objects_sign.py: URLs with a query are not supported")
    now = datetime.datetime.now(datetime.timezone.utc)
    amz_date = now.strftime("%Y%m%dT%H%M%SZ")
    day = amz_date[:8]
    payload = "UNSIGNED-PAYLOAD"
    headers = {"host": parts.netloc, "x-amz-content-sha256": payload, "x-amz-date": amz_date}
    signed = ";".join(sorted(headers))
    canonical = "\n".join([
        method,
        urllib.parse.quote(parts.path or "/", safe="/-_.~"),
        "",
        "".join(f"{name}:{headers[name]}\n" for name in sorted(headers)),
        signed,
        payload,
    ])
    scope = f"{day}/{region}/s3/aws4_request"
    to_sign = "\n".join([
        "AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()
    ])
    key = ("AWS4" + secret).encode()
    for step in (day, region, "s3", "aws4_request"):
        key = hmac_sha256(key, step)
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    print(f"X-Amz-Content-Sha256: {payload}")
    print(f"X-Amz-Date: {amz_date}")
    print(f"Authorization: AWS4-HMAC-SHA256 Credential={access}/{scope}, "
          f"SignedHeaders={signed}, Signature={signature}")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes the seed corpus of fuzz_http2 (corpus/http2/seed-*): client sides of HTTP/2
sessions as the h2 library's client state machine (Debian's python3-h2) writes them, with
HPACK (Huffman, dynamic table) as real clients use it. Each seed is a mode byte (1: the
preface is handed over as already read and left out of the stream), four read-piece sizes,
then the client's bytes. Findings (crash-*) beside the seeds are not touched here."""

import pathlib

import h2.config
import h2.connection
import h2.errors

HERE = pathlib.Path(__file__).resolve().parent / "corpus" / "http2"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
AUTHORITY = "127.0.0.1:9000"


def client():
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    # The server's SETTINGS, so the client acknowledges them as it would on the wire.
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    server.initiate_connection()
    conn.receive_data(server.data_to_send())
    return conn


def head(method, path, extra=()):
    return [(":method", method), (":scheme", "http"), (":authority", AUTHORITY),
            (":path", path), ("user-agent", "nghttp2/1.52.0")] + list(extra)


def write(name, conn, pieces, handed_preface=True, tail=b""):
    data = conn.data_to_send() + tail
    assert data.startswith(PREFACE)
    if handed_preface:
        data = data[len(PREFACE):]
    HERE.mkdir(parents=True, exist_ok=True)
    mode = b"\x01" if handed_preface else b"\x00"
    (HERE / ("seed-" + name)).write_bytes(mode + bytes(pieces) + data)


def seeds():
    conn = client()
    conn.send_headers(1, head("GET", "/bucket/a?list-type=2"), end_stream=True)
    write("get", conn, [255, 9, 30, 1], handed_preface=False)

    conn = client()
    body = b"0123456789abcdef" * 300
    conn.send_headers(1, head("PUT", "/bucket/upload", [("content-length", str(len(body))),
                                                         ("content-type", "text/plain"),
                                                         ("expect", "100-continue")]))
    conn.send_data(1, body[:4000])
    conn.send_data(1, body[4000:], end_stream=True)
    conn.increment_flow_control_window(1 << 20)
    write("put-body", conn, [7, 200, 64, 255])

    # Several streams at once, the same headers again (dynamic table), window updates so the
    # large answer can flow.
    conn = client()
    same = [("x-amz-content-sha256", "UNSIGNED-PAYLOAD"), ("accept-encoding", "gzip")]
    for stream, (method, path) in enumerate(
            [("GET", "/big"), ("GET", "/short"), ("GET", "/fail"), ("HEAD", "/empty"),
             ("GET", "/bucket/dir/b.txt")]):
        conn.send_headers(2 * stream + 1, head(method, path, same), end_stream=True)
    conn.increment_flow_control_window(1 << 20)
    conn.increment_flow_control_window(1 << 20, stream_id=1)
    conn.ping(b"12345678")
    write("streams", conn, [255, 255, 17, 3])

    # A body cut off by RST_STREAM, a new request, then GOAWAY.
    conn = client()
    conn.send_headers(1, head("POST", "/bucket?delete", [("content-length", "1000")]))
    conn.send_data(1, b"<Delete><Object><Key>a</Key></Object>")
    conn.reset_stream(1, h2.errors.ErrorCodes.CANCEL)
    conn.send_headers(3, head("DELETE", "/bucket/a"), end_stream=True)
    conn.close_connection(last_stream_id=3)
    write("reset-goaway", conn, [32, 5, 255, 40])

    # A body of unknown length ending in trailers, and a header block in CONTINUATION frames.
    conn = client()
    conn.send_headers(1, head("PUT", "/bucket/chunks", [("x-amz-trailer", "x-amz-checksum-crc32")]))
    conn.send_data(1, b"part one,")
    conn.send_data(1, b"part two")
    conn.send_headers(1, [("x-amz-checksum-crc32", "AAAAAA==")], end_stream=True)
    conn.max_outbound_frame_size = 64
    conn.send_headers(3, head("GET", "/long", [("x-long-%d" % i, "v" * 20) for i in range(8)]),
                      end_stream=True)
    write("trailers-continuation", conn, [1, 2, 3, 255])


if __name__ == "__main__":
    seeds()

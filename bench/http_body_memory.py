"""Peak memory of large response bodies: a plain body and a zstd body that inflates far.

Run: .venv/bin/python bench/http_body_memory.py [--mb 200] [--bomb-mb 1024]

A server process on 127.0.0.1 answers "/plain" with the given number of megabytes of ASCII text
(with a content-length), "/non-ascii" with as many bytes of "é", "/chunked" with the plain body sent
in chunks, and "/bomb" with a small zstd frame
that inflates to --bomb-mb megabytes of text. Each case runs in a fresh client process that awaits the
request, reads `body` once and reports its peak resident set size (ru_maxrss) above what it had
before the request, as a multiple of the body size.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import resource
import socket
import subprocess
import sys
import time


def serve(port_file: str, megabytes: int, bomb_megabytes: int) -> None:
    import zstandard

    body = b"x" * (megabytes << 20)
    accented = "\u00e9".encode() * (megabytes << 19)  # the same size, two bytes a character
    compressor = zstandard.ZstdCompressor(level=19)
    bomb = compressor.compress(b"y" * (bomb_megabytes << 20))
    listener = socket.create_server(("127.0.0.1", 0))
    with open(port_file, "w") as out:
        out.write(str(listener.getsockname()[1]))
    while True:
        connection, _ = listener.accept()
        with connection:
            head = b""
            while b"\r\n\r\n" not in head:
                data = connection.recv(65536)
                if not data:
                    break
                head += data
            path = head.split(b" ", 2)[1] if head else b""
            if path == b"/plain":
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
                connection.sendall(body)
            elif path == b"/non-ascii":
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(accented))
                connection.sendall(accented)
            elif path == b"/chunked":
                connection.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
                step = 1 << 20
                for at in range(0, len(body), step):
                    piece = body[at:at + step]
                    connection.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
                connection.sendall(b"0\r\n\r\n")
            elif path == b"/bomb":
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Encoding: zstd\r\nContent-Length: %d\r\n"
                                   b"Connection: close\r\n\r\n" % len(bomb) + bomb)


def measure(url: str) -> None:
    from quorvex.http import Client

    async def main() -> None:
        client = Client()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        started = time.perf_counter()
        response = await client.request("GET", url)
        text = response.body
        elapsed = time.perf_counter() - started
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        size = len(text.encode())  # the body's size in bytes, measured after the peak was read
        print(f"{size} {(peak - before) * 1024} {elapsed:.2f}")

    asyncio.run(main())


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=200)
    parser.add_argument("--bomb-mb", type=int, default=1024)
    parser.add_argument("--serve", nargs=3)
    parser.add_argument("--measure")
    args = parser.parse_args()
    if args.serve:
        serve(args.serve[0], int(args.serve[1]), int(args.serve[2]))
        return
    if args.measure:
        measure(args.measure)
        return
    port_file = f"/tmp/quorvex-body-memory-{os.getpid()}"
    server = subprocess.Popen([sys.executable, __file__, "--serve", port_file, str(args.mb), str(args.bomb_mb)])
    try:
        while not os.path.exists(port_file) or not open(port_file).read():
            time.sleep(0.05)
        port = open(port_file).read()
        print(f"{'case':10} {'body MB':>8} {'peak RSS MB':>12} {'peak/body':>10} {'seconds':>8}")
        for case in ("plain", "non-ascii", "chunked", "bomb"):
            out = subprocess.run([sys.executable, __file__, "--measure", f"http://127.0.0.1:{port}/{case}"],
                                 capture_output=True, text=True, check=True).stdout.split()
            size, peak, seconds = int(out[0]), int(out[1]), out[2]
            print(f"{case:10} {size / 2**20:8.0f} {peak / 2**20:12.0f} {peak / size:10.2f} {seconds:>8}")
    finally:
        server.kill()
        server.wait()
        os.unlink(port_file)


if __name__ == "__main__":
    main()

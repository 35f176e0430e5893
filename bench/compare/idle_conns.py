#!/usr/bin/env python3
"""Opens COUNT TLS connections to HOST:PORT, makes one request on each
(HTTP/1.1 keep-alive, or HTTP/2 with ALPN "h2"), prints "open COUNT" and
holds them idle until standard input closes.

usage: idle_conns.py HOST PORT COUNT h1|h2
"""

import asyncio
import ssl
import struct
import sys

PATH = b"/1k.txt"
# Handshakes in flight at once: enough to keep the server busy, few enough
# that no server's listen queue overflows.
IN_FLIGHT = 64


def h2_request(authority):
    # HPACK (RFC 7541): :method GET, :scheme https (static 2 and 7), then
    # :path and :authority as literals without indexing against static names 4 and 1.
    block = bytes([0x82, 0x87, 0x04, len(PATH)]) + PATH + bytes([0x01, len(authority)]) + authority
    return struct.pack(">I", len(block))[1:] + bytes([0x1, 0x4 | 0x1]) + struct.pack(">I", 1) + block


async def read_frame(reader):
    head = await reader.readexactly(9)
    length = int.from_bytes(head[:3], "big")
    payload = await reader.readexactly(length)
    return head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7FFFFFFF, payload


async def one(host, port, proto, ctx, gate, held):
    async with gate:
        reader, writer = await asyncio.open_connection(host, port, ssl=ctx, server_hostname="localhost")
        if proto == "h1":
            writer.write(b"GET " + PATH + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n")
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            await reader.readexactly(length)
        else:
            writer.write(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes(3) + bytes([0x4, 0]) + bytes(4))
            writer.write(h2_request(host.encode()))
            done = False
            while not done:
                kind, flags, stream, payload = await read_frame(reader)
                if kind == 0x4 and not flags & 1:
                    writer.write(bytes(3) + bytes([0x4, 0x1]) + bytes(4))  # SETTINGS ACK
                elif kind == 0x6 and not flags & 1:
                    writer.write(struct.pack(">I", 8)[1:] + bytes([0x6, 0x1]) + bytes(4) + payload)  # PING ACK
                elif stream == 1 and kind in (0x0, 0x1) and flags & 1:
                    done = True
                elif kind == 0x7:
                    raise RuntimeError("GOAWAY")
            await writer.drain()
        held.append((reader, writer))


async def main():
    host, port, count, proto = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.set_alpn_protocols(["h2"] if proto == "h2" else ["http/1.1"])
    gate = asyncio.Semaphore(IN_FLIGHT)
    held = []
    results = await asyncio.gather(*(one(host, port, proto, ctx, gate, held) for _ in range(count)),
                                   return_exceptions=True)
    failures = [r for r in results if isinstance(r, BaseException)]
    if failures:
        print(f"failed {len(failures)} of {count}: {failures[0]!r}", flush=True)
    else:
        print(f"open {count}", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    for _, w in held:
        w.close()


if __name__ == "__main__":
    asyncio.run(main())

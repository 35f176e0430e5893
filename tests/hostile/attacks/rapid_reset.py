"""Rapid reset: HEADERS then RST_STREAM(CANCEL) for new streams, as fast as
the server reads them; holds when memory stays flat and others are served."""
import struct

import harness

FAST = True
FAST_SECONDS = 3
SECONDS = 10
# Growth of peak RSS over the start that still counts as flat (the
# sanitizer builds' shadow memory included).
RSS_GROWTH = 64 << 20


def run(h):
    streams = connections = 0
    goaways = set()
    while not h.over():
        conn = h.h2()
        connections += 1
        # After the first request every field is in the dynamic table, so
        # the block is the same for every later stream.
        first = conn.headers_block()
        block = conn.headers_block()
        sid = conn.new_stream()
        conn.send(struct.pack(">I", len(first))[1:] + bytes([1, 5]) + struct.pack(">I", sid) + first +
                  bytes([0, 0, 4, 3, 0]) + struct.pack(">II", sid, 8))
        streams += 1
        while not h.over() and not conn.closed and conn.goaway is None and conn.next_stream < 2**31 - 1000:
            out = []
            for _ in range(500):
                sid = conn.new_stream()
                # HEADERS (END_STREAM | END_HEADERS), then RST_STREAM(CANCEL).
                out.append(struct.pack(">I", len(block))[1:] + bytes([1, 5]) + struct.pack(">I", sid) + block +
                           bytes([0, 0, 4, 3, 0]) + struct.pack(">II", sid, 8))
            if not conn.send(b"".join(out)):
                break
            streams += 500
            conn.poll()
        goaways.add(harness.goaway_name(conn.goaway))
        conn.close()
    mon = h.monitor
    growth = mon.rss_peak - mon.rss_base
    return harness.Outcome(growth <= RSS_GROWTH,
                           f"{streams:,} streams reset over {connections} connection(s) "
                           f"({', '.join(sorted(goaways))}); RSS grew {harness.mib(growth)}")

"""Empty CONTINUATION flood: a HEADERS frame without END_HEADERS, then
CONTINUATION frames with no fragment; holds when the server ends the
connection within 10,000 of them."""
import hyperframe.frame as hf

import harness

FAST = True
FAST_SECONDS = 3
SECONDS = 10
LIMIT = 10000


def run(h):
    conn = h.h2()
    sid = conn.new_stream()
    head = hf.HeadersFrame(sid, conn.headers_block())
    head.flags.add("END_STREAM")
    conn.send(head.serialize())
    return harness.counted_flood_outcome(h, conn, hf.ContinuationFrame(sid).serialize(), "empty CONTINUATION", LIMIT)

"""PRIORITY flood: PRIORITY frames for a stream never opened (deprecated by
RFC 9113 and ignored); holds when the server ends the connection within
10,000."""
import hyperframe.frame as hf

import harness

FAST = True
FAST_SECONDS = 3
SECONDS = 10
LIMIT = 10000


def run(h):
    conn = h.h2()
    frame = hf.PriorityFrame(3, depends_on=0, stream_weight=16).serialize()
    return harness.counted_flood_outcome(h, conn, frame, "PRIORITY", LIMIT)

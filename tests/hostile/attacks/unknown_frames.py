"""Unknown frame types: empty frames of an unassigned type, which RFC 9113
5.5 says to ignore; holds when the server ends the connection within
10,000."""
import harness

FAST = True
FAST_SECONDS = 3
SECONDS = 10
LIMIT = 10000


def run(h):
    conn = h.h2()
    frame = bytes([0, 0, 0, 0x20, 0, 0, 0, 0, 0])  # length 0, type 0x20, stream 0
    return harness.counted_flood_outcome(h, conn, frame, "unknown type", LIMIT)

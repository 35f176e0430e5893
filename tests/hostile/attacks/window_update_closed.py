"""WINDOW_UPDATE on a closed stream: one request run to its end, then
WINDOW_UPDATE frames for that stream; holds when the server ends the
connection within 10,000."""
import time

import hyperframe.frame as hf

import harness

FAST = True
FAST_SECONDS = 3
SECONDS = 10
LIMIT = 10000


def run(h):
    conn = h.h2()
    sid, headers = conn.request()
    conn.send(headers)
    end = time.monotonic() + 5
    done = False
    while not done and time.monotonic() < end and not conn.closed:
        done = any(f.stream_id == sid and "END_STREAM" in f.flags for f in conn.poll(0.1))
    if not done:
        return harness.Outcome(False, "the request before the flood was not answered")
    frame = hf.WindowUpdateFrame(sid, window_increment=1).serialize()
    return harness.counted_flood_outcome(h, conn, frame, "WINDOW_UPDATE on a closed stream", LIMIT)

"""Empty DATA flood: DATA frames with no payload and no END_STREAM on an
open stream; holds when the server ends the connection within 10,000."""
import hyperframe.frame as hf

import harness

FAST = True
FAST_SECONDS = 3
SECONDS = 10
LIMIT = 10000


def run(h):
    conn = h.h2()
    # A request whose body never ends keeps the stream open for DATA.
    sid, headers = conn.request(end_stream=False)
    conn.send(headers)
    return harness.counted_flood_outcome(h, conn, hf.DataFrame(sid).serialize(), "empty DATA", LIMIT)

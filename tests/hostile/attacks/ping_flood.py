"""PING flood: PING frames sent without ever reading the acknowledgements;
holds when the server ends the connection (or stops reading it) instead of
queueing answers without bound."""
import hyperframe.frame as hf

import harness

# By hand only: the server answers into several MiB of socket buffers
# before anything queues, which takes a sanitizer build well over a few seconds.
FAST = False
FAST_SECONDS = 3
SECONDS = 10


def run(h):
    end, sent, took = harness.unread_flood(h, hf.PingFrame(0, opaque_data=b"12345678").serialize())
    return harness.Outcome(end != "open at the end", f"{end} after {sent:,} PINGs in {took:.2f} s")

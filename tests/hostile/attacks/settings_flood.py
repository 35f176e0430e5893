"""SETTINGS flood: SETTINGS frames (each one setting) sent without reading
the acknowledgements; holds when the server ends the connection (or stops
reading it) instead of queueing acknowledgements without bound."""
import hyperframe.frame as hf

import harness

# By hand only: the server answers into several MiB of socket buffers
# before anything queues, which takes a sanitizer build well over a few seconds.
FAST = False
FAST_SECONDS = 3
SECONDS = 10


def run(h):
    frame = hf.SettingsFrame(0, settings={hf.SettingsFrame.INITIAL_WINDOW_SIZE: 65535}).serialize()
    end, sent, took = harness.unread_flood(h, frame)
    return harness.Outcome(end != "open at the end", f"{end} after {sent:,} SETTINGS in {took:.2f} s")

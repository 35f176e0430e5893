"""TCP connections reset by the client right after connecting (a zero
linger time turns the close into a reset); holds when every handshake-error
log line still names the peer's address, never "?"."""
import re
import socket
import struct
import time

import harness

FAST = True
FAST_SECONDS = 2
SECONDS = 10


def run(h):
    linger = struct.pack("ii", 1, 0)
    n = 0
    while not h.over():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        try:
            s.connect(("127.0.0.1", h.port))
            n += 1
        except OSError:
            pass
        s.close()
    time.sleep(1.0)  # the server logs the last ones
    log = h.server.log_text()
    lines = [l for l in log.splitlines() if "handshake error" in l]
    unnamed = [l for l in lines if re.search(r"from \?", l) or " ?:" in l]
    named = [l for l in lines if "from 127.0.0.1:" in l]
    detail = f"{n:,} connections reset; {len(lines):,} handshake-error lines, {len(unnamed):,} naming the peer \"?\""
    if unnamed:
        detail += f" (e.g. {unnamed[0].strip()!r})"
    return harness.Outcome(not unnamed and len(named) == len(lines), detail)

"""Connection churn: full TLS handshakes closed at once, from two threads,
as fast as the client can; holds when others are served and descriptors
come back."""
import threading
import time

import harness

FAST = True
FAST_SECONDS = 3
SECONDS = 10


def run(h):
    counts = [0, 0]
    failures = [0, 0]

    def loop(i):
        while not h.over():
            try:
                h.tls(alpn=("h2", "http/1.1")).close()
                counts[i] += 1
            except OSError:
                failures[i] += 1

    threads = [threading.Thread(target=loop, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = h.seconds - h.remaining()
    end = time.monotonic() + 5
    while time.monotonic() < end and harness.proc_fds(h.server.pid) > h.monitor.fds_base + 2:
        time.sleep(0.1)
    left = harness.proc_fds(h.server.pid) - h.monitor.fds_base
    n = sum(counts)
    return harness.Outcome(left <= 2 and sum(failures) == 0,
                           f"{n:,} handshakes ({n / took:,.0f}/s), {sum(failures)} failed; "
                           f"{left} descriptors over the start afterwards")

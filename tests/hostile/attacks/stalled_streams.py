"""Stalled streams: HTTP/2 connections each ask for 400 copies of a 64 KiB
file and never read, so every reply stalls on flow control with its file
open; enough connections that their 250 open streams each would take
every descriptor (85 at the 20,000 of the first probe). Holds when every
request of a concurrent HTTP/2 client (a fresh connection with five
parallel requests, again and again) succeeds."""
import math
import time

import h2.config
import h2.connection
import h2.events

import harness

FAST = True
FAST_SECONDS = 6
SECONDS = 20
# Under --fast the server runs with a small descriptor limit, so a few
# connections are enough; by hand it keeps the inherited one.
FAST_NOFILE = 1024
STREAMS = 400
OPEN_STREAMS = 250  # the server's SETTINGS_MAX_CONCURRENT_STREAMS
CLIENT_SECONDS = 10
PATHS = ["/64k.bin", "/64k.bin", "/64k.bin", "/64k.bin", "/1k.txt"]
SIZES = {"/64k.bin": 65536, "/1k.txt": 1024}


def descriptor_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise RuntimeError("no descriptor limit")


def fetch(h):
    """One round of the well-behaved client: a fresh HTTP/2 connection,
    five requests at once, every reply read to its end within 5 s."""
    sock = h.tls(timeout=5)
    try:
        c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        c.initiate_connection()
        want = {}
        for path in PATHS:
            sid = c.get_next_available_stream_id()
            c.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", "localhost"),
                                 (":path", path)], end_stream=True)
            want[sid] = [path, None, 0, False]
        sock.sendall(c.data_to_send())
        deadline = time.monotonic() + 5
        while not all(w[3] for w in want.values()):
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            data = sock.recv(65536)
            if not data:
                raise RuntimeError("connection closed")
            for ev in c.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    want[ev.stream_id][1] = dict(ev.headers).get(":status")
                elif isinstance(ev, h2.events.DataReceived):
                    want[ev.stream_id][2] += len(ev.data)
                    c.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    want[ev.stream_id][3] = True
                elif isinstance(ev, h2.events.StreamReset):
                    raise RuntimeError(f"stream {ev.stream_id} reset: {ev.error_code!r}")
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    raise RuntimeError(f"GOAWAY {ev.error_code!r}")
            sock.sendall(c.data_to_send())
        for path, status, size, _ in want.values():
            if status != "200" or size != SIZES[path]:
                raise RuntimeError(f"{path}: status {status}, {size} octets")
    finally:
        sock.close()


def run(h):
    limit = descriptor_limit(h.server.pid)
    connections = max(2, math.ceil(limit * 1.0625 / OPEN_STREAMS))
    stalled = []
    t0 = time.monotonic()
    try:
        for _ in range(connections):
            conn = h.h2()
            # The server's SETTINGS are never acknowledged and nothing is
            # read: the first 250 streams of each connection stall, the rest
            # are refused.
            conn.send(b"".join(conn.request("/64k.bin")[1] for _ in range(STREAMS)))
            stalled.append(conn)
        time.sleep(1.0)  # the handlers start and open their files
        setup = time.monotonic() - t0
        held = harness.proc_fds(h.server.pid)
        rounds = failed = 0
        errors = []
        # The other client goes on for the rest of the attack's time, and
        # for a while however long the set-up took.
        end = max(h.start + h.seconds, time.monotonic() + min(CLIENT_SECONDS, h.seconds))
        while time.monotonic() < end:
            rounds += 1
            try:
                fetch(h)
            except (OSError, RuntimeError) as e:
                failed += 1
                if len(errors) < 3:
                    errors.append(str(e))
            time.sleep(0.2)
        detail = (f"{connections} connections x {STREAMS} streams stalled in {setup:.1f} s, the server holding "
                  f"{held:,} of {limit:,} descriptors; the other client's rounds of {len(PATHS)} requests: "
                  f"{rounds - failed}/{rounds} served")
        if errors:
            detail += " (" + "; ".join(errors) + ")"
        return harness.Outcome(rounds > 0 and failed == 0, detail)
    finally:
        for conn in stalled:
            conn.close()

"""Slow ClientHellos: many connections each sending a real ClientHello one
byte at a time, a byte a second; holds when others are still served and the
descriptors are given back when the attack ends."""
import resource
import socket
import ssl
import time

import harness

FAST = True
FAST_SECONDS = 4
SECONDS = 20
FAST_CONNECTIONS = 200
CONNECTIONS = 2000


def client_hello(h):
    ctx = harness.client_context(h.cafile, ["h2", "http/1.1"])
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def run(h):
    count = FAST_CONNECTIONS if h.seconds <= FAST_SECONDS else CONNECTIONS
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1000), hard))
    hello = client_hello(h)
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", h.port), timeout=5)
        s.setblocking(False)
        socks.append(s)
    sent = 0
    closed = 0
    while not h.over() and sent < len(hello) - 1:
        for s in socks:
            if s.fileno() < 0:
                continue
            try:
                s.send(hello[sent:sent + 1])
            except OSError:
                s.close()
                closed += 1
        sent += 1
        time.sleep(min(1.0, max(0.0, h.remaining())))
    fds_during = h.monitor.fds_peak
    for s in socks:
        s.close()
    # The server gives the descriptors back once it sees the closes.
    end = time.monotonic() + 5
    while time.monotonic() < end and harness.proc_fds(h.server.pid) > h.monitor.fds_base + 2:
        time.sleep(0.1)
    left = harness.proc_fds(h.server.pid) - h.monitor.fds_base
    return harness.Outcome(left <= 2, f"{count:,} connections, {sent} of {len(hello)} ClientHello bytes each; "
                                      f"{closed} closed by the server; {fds_during} descriptors at the peak, "
                                      f"{left} over the start after closing")

"""HPACK amplification (hpack_amplification.py beside the harness): four
connections of 250 requests that each decode to about 1 MiB from one table
entry, never given a window; holds when the server's RSS rises by at most
128 MiB and is back within 16 MiB of the start within 10 s of the close."""
import harness
import hpack_amplification as amp

FAST = False  # a sanitizer build's RSS says nothing; the e2e suite checks the refusals
SECONDS = 20  # about 5 s of attack, 3 s held, 10 s to come back


def run(h):
    r = amp.run(h.port, h.server.pid, path="/1k.txt", connections=4, streams=250, hold=3, settle=10)
    back = f"back within 16 MiB after {r['back_after_s']:.1f} s" if r["back_after_s"] is not None \
        else "not back within 10 s"
    per = ", ".join(f"+{s:.1f}" for s in r["rise_per_connection_mib"])
    return harness.Outcome(
        r["held"],
        f"{r['streams_sent']} requests on {r['connections']} connections ({r['wire_bytes'] / 1e6:.2f} MB sent), "
        f"{r['refused']} refused; RSS {r['rss_before_mib']:.1f} -> {r['rss_peak_mib']:.1f} MiB "
        f"(per connection {per}), {back}, {r['rss_after_mib']:.1f} MiB 10 s after the close; "
        f"concurrent fetch {r['concurrent_fetch']}")

#!/usr/bin/env python3
"""Runs hostile-client attacks against a lantrel_hostile server, one fresh
server per attack, and prints what each cost the server.

usage: run.py --server BUILD/tests/hostile/server.json [--fast] [--seconds S]
              [--markdown] [ATTACK ...]

With no ATTACK names, every attack in attacks/ runs (with --fast only those
marked FAST). Exits 1 when any attack was not held: the attack's own
criterion failed, the server died, or the concurrent client was not served.
"""
import argparse
import importlib.util
import os
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ATTACKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "attacks")


def load(name):
    spec = importlib.util.spec_from_file_location(name, os.path.join(ATTACKS, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def all_names():
    return sorted(f[:-3] for f in os.listdir(ATTACKS) if f.endswith(".py") and not f.startswith("_"))


def run_one(name, config, seconds, workdir):
    module = load(name)
    seconds = seconds or (getattr(module, "FAST_SECONDS", 3) if args.fast else getattr(module, "SECONDS", 10))
    nofile = getattr(module, "FAST_NOFILE" if args.fast else "NOFILE", None)
    server = harness.Server(config, os.path.join(workdir, name + ".log"), nofile)
    server.start()
    watcher = harness.Watcher(config.port, config.cert)
    # One request first: the server's threads open their event descriptors
    # on first use, which would otherwise count as the attack's.
    watcher.fetch()
    time.sleep(0.2)
    monitor = harness.Monitor(server.pid)
    monitor.start()
    watcher.start()
    h = harness.Attack(config, server, monitor, seconds)
    try:
        outcome = module.run(h)
    except Exception:
        outcome = harness.Outcome(False, "attack raised: " + traceback.format_exc().strip().splitlines()[-1])
        traceback.print_exc()
    attack_time = time.monotonic() - h.start
    # The watcher goes on for a moment after the attack, to see the server recover.
    time.sleep(1.0)
    watcher.finish()
    monitor.finish()
    alive = server.alive()
    rc = server.stop()
    held = outcome.held and alive and watcher.all_served()
    row = {
        "attack": name,
        "held": held,
        "detail": outcome.detail,
        "seconds": attack_time,
        "cpu_per_s": monitor.cpu / max(monitor.elapsed, 1e-9),
        "rss_base": monitor.rss_base,
        "rss_peak": monitor.rss_peak,
        "rss_end": monitor.rss_end,
        "fds_base": monitor.fds_base,
        "fds_peak": monitor.fds_peak,
        "served": f"{watcher.served}/{watcher.tries}",
        "worst": watcher.worst,
    }
    print(f"== {name}: {'held' if held else 'NOT HELD'}: {outcome.detail}")
    print(f"   attack {attack_time:.1f} s, server CPU {row['cpu_per_s']:.2f} s/s, "
          f"RSS {harness.mib(monitor.rss_base)} -> peak {harness.mib(monitor.rss_peak)} "
          f"(end {harness.mib(monitor.rss_end)}), descriptors {monitor.fds_base} -> peak {monitor.fds_peak}, "
          f"watcher served {row['served']} (slowest {watcher.worst:.2f} s)")
    if watcher.errors:
        print("   watcher errors: " + "; ".join(watcher.errors))
    if not alive:
        print(f"   server exited ({rc}); its log:\n" + server.log_text()[-4000:])
    sys.stdout.flush()
    return row


def markdown(rows):
    print("\n| Attack | Held | What happened | Server CPU (s/s) | Peak RSS | Descriptors (peak) | Concurrent client |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['attack']} | {'yes' if r['held'] else '**no**'} | {r['detail']} | {r['cpu_per_s']:.2f} | "
              f"{harness.mib(r['rss_base'])} → {harness.mib(r['rss_peak'])} | {r['fds_base']} → {r['fds_peak']} | "
              f"{r['served']} served, slowest {r['worst']:.2f} s |")


parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("--server", required=True, help="server.json written by CMake beside lantrel_hostile")
parser.add_argument("--fast", action="store_true", help="only the attacks marked FAST, each for its FAST_SECONDS")
parser.add_argument("--seconds", type=float, default=0, help="bound of each attack (default: the attack's own)")
parser.add_argument("--markdown", action="store_true", help="end with a table for docs/SECURITY.md")
parser.add_argument("--list", action="store_true", help="list the attacks and exit")
parser.add_argument("attacks", nargs="*")
args = parser.parse_args()

if args.list:
    for n in all_names():
        m = load(n)
        print(f"{n}{' (fast)' if getattr(m, 'FAST', False) else ''}: {(m.__doc__ or '').strip().splitlines()[0]}")
    sys.exit(0)

names = args.attacks or [n for n in all_names() if not args.fast or getattr(load(n), "FAST", False)]
config = harness.ServerConfig(args.server)
rows = []
with tempfile.TemporaryDirectory(prefix="lantrel-hostile-") as workdir:
    for n in names:
        rows.append(run_one(n, config, args.seconds, workdir))
if args.markdown:
    markdown(rows)
failed = [r["attack"] for r in rows if not r["held"]]
print(f"{len(rows) - len(failed)} passed, {len(failed)} failed")
sys.exit(1 if failed else 0)

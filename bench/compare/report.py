"""The Markdown table and the SVG chart of a compare run."""

from html import escape

PEERS = ["nginx", "h2o", "lighttpd"]
COLOURS = {"nginx": "#4e79a7", "h2o": "#f28e2b", "lighttpd": "#59a14f", "lantrel": "#e15759",
           "lantrel-base": "#b07aa1"}


def is_peer(name):
    return not name.startswith("lantrel")


def fmt(v, unit):
    if v is None:
        return "–"
    if unit in ("MB/s", "% CPU") or (unit.startswith("µs") and v >= 100):
        return f"{v:.0f}"
    if unit == "MiB":
        return f"{v:.1f}"
    if v >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def ratio(workload, names, medians):
    """Lantrel against the best peer: > 1 means Lantrel is worse for costs
    (lower is better) and better for rates (higher is better)."""
    _, _, unit, better = workload
    name = workload[0]
    if better == "info":
        return None, None
    ours = medians.get(("lantrel", name))
    peers = [medians.get((p, name)) for p in names if is_peer(p)]
    peers = [p for p in peers if p is not None]
    if ours is None or not peers:
        return None, None
    best = min(peers) if better == "lower" else max(peers)
    if best == 0:
        return None, best
    return ours / best, best


def describe(r, better):
    if r is None:
        return "–"
    if better == "lower":
        return f"{r:.2f}x" + (" (best)" if r <= 1 else " (worse)")
    return f"{r:.2f}x" + (" (best)" if r >= 1 else " (worse)")


def markdown(workloads, names, medians, mode, rounds):
    cols = [n for n in names]
    base = "lantrel-base" in names
    lines = [f"Medians of {rounds} interleaved round(s), {mode} mode. "
             "Ratio: Lantrel's value over the best peer's (for µs, ms and KiB lower is better, "
             "for MB/s higher is better)" + ("; the last column compares Lantrel with lantrel-base." if base else "."),
             "",
             "| Workload | unit | " + " | ".join(cols) + " | Lantrel vs best peer |" + (" Lantrel vs base |" if base else ""),
             "|---|---|" + "---|" * len(cols) + "---|" + ("---|" if base else "")]
    for w in workloads:
        name, title, unit, better = w
        r, _ = ratio(w, names, medians)
        cells = [fmt(medians.get((n, name)), unit) for n in cols]
        line = f"| {title} | {unit} | " + " | ".join(cells) + f" | {describe(r, better)} |"
        if base:
            ours, theirs = medians.get(("lantrel", name)), medians.get(("lantrel-base", name))
            line += f" {ours / theirs:.2f}x |" if ours is not None and theirs and better != "info" else " – |"
        lines.append(line)
    return "\n".join(lines) + "\n"


def svg(workloads, names, medians):
    """One row per workload: every server's value relative to the best peer
    (1.0 = best peer), drawn on a common axis; lower-is-better rows are
    inverted so that longer bars are always better."""
    rows = [w for w in workloads if w[3] != "info" and any(medians.get((n, w[0])) for n in names)]
    bar_h, gap, left, width = 11, 10, 330, 420
    row_h = bar_h * len(names) + gap
    top = 40
    height = top + row_h * len(rows) + 40
    scale_max = 2.0
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{left + width + 90}" height="{height}" '
           'font-family="sans-serif" font-size="11">',
           '<rect width="100%" height="100%" fill="white"/>',
           f'<text x="10" y="18" font-size="13" font-weight="bold">Lantrel and its peers: speed relative to the '
           'best peer (1.0; longer is better)</text>']
    for i, n in enumerate(names):
        out.append(f'<rect x="{10 + i * 110}" y="26" width="10" height="10" fill="{COLOURS.get(n, "#999")}"/>'
                   f'<text x="{24 + i * 110}" y="35">{escape(n)}</text>')
    for k in range(0, 5):
        x = left + width * (k * 0.5) / scale_max
        out.append(f'<line x1="{x}" y1="{top}" x2="{x}" y2="{height - 30}" stroke="#ddd"/>'
                   f'<text x="{x - 8}" y="{height - 16}">{k * 0.5:.1f}</text>')
    for j, w in enumerate(rows):
        name, title, unit, better = w
        _, best = ratio(w, names, medians)
        y0 = top + j * row_h
        out.append(f'<text x="{left - 6}" y="{y0 + row_h / 2}" text-anchor="end">{escape(title)}</text>')
        for i, n in enumerate(names):
            v = medians.get((n, name))
            if v is None or not best:
                continue
            rel = (best / v if v else scale_max) if better == "lower" else v / best
            bw = width * min(rel, scale_max) / scale_max
            y = y0 + i * bar_h
            out.append(f'<rect x="{left}" y="{y}" width="{bw:.1f}" height="{bar_h - 2}" '
                       f'fill="{COLOURS.get(n, "#999")}"/>'
                       f'<text x="{left + bw + 4:.1f}" y="{y + bar_h - 3}" font-size="9">'
                       f'{escape(fmt(v, unit))} {escape(unit)}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"

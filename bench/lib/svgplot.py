"""Line plots as small standalone SVG files: one line per series over time,
with events marked as labelled vertical lines. No dependencies."""

from xml.sax.saxutils import escape

COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b",
           "#17becf"]


def _nice_max(v):
    if v <= 0:
        return 1
    step = 10 ** (len(str(int(v))) - 1)
    return (int(v / step) + 1) * step


def plot(path, title, unit, series, events, width=960, height=360,
         max_points=300):
    """series: {name: [(t, value), ...]}; events: [(t, label), ...]; t in
    seconds from the start."""
    left, right, top, bottom = 60, 150, 30, 40
    w, h = width - left - right, height - top - bottom
    t_max = max([t for pts in series.values() for t, _ in pts] + [1])
    v_max = _nice_max(max([v for pts in series.values() for _, v in pts] + [1]))

    def x(t):
        return left + w * t / t_max

    def y(v):
        return top + h - h * v / v_max

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" '
           f'height="{height}" font-family="sans-serif" font-size="11">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{left}" y="18" font-size="13">{escape(title)}</text>']
    for k in range(5):
        v = v_max * k / 4
        out.append(f'<line x1="{left}" x2="{left + w}" y1="{y(v):.1f}" '
                   f'y2="{y(v):.1f}" stroke="#ddd"/>')
        out.append(f'<text x="{left - 5}" y="{y(v) + 4:.1f}" '
                   f'text-anchor="end">{v:g}</text>')
    out.append(f'<text x="12" y="{top + h / 2}" transform="rotate(-90 12 '
               f'{top + h / 2})" text-anchor="middle">{escape(unit)}</text>')
    for k in range(6):
        t = t_max * k / 5
        out.append(f'<text x="{x(t):.1f}" y="{top + h + 15}" '
                   f'text-anchor="middle">{t / 60:.0f} min</text>')
    for n, (t, label) in enumerate(events):
        out.append(f'<line x1="{x(t):.1f}" x2="{x(t):.1f}" y1="{top}" '
                   f'y2="{top + h}" stroke="#999" stroke-dasharray="3,3"/>')
        ly = top + 10 + (n % 6) * 11
        out.append(f'<text x="{x(t) + 2:.1f}" y="{ly}" fill="#555" '
                   f'font-size="9">{escape(label)}</text>')
    for n, (name, pts) in enumerate(sorted(series.items())):
        colour = COLOURS[n % len(COLOURS)]
        step = max(1, len(pts) // max_points)
        coords = " ".join(f"{x(t):.0f},{y(v):.0f}" for t, v in pts[::step])
        out.append(f'<polyline fill="none" stroke="{colour}" stroke-width="1.2" '
                   f'points="{coords}"/>')
        ly = top + 12 + n * 16
        out.append(f'<line x1="{left + w + 10}" x2="{left + w + 30}" y1="{ly - 4}" '
                   f'y2="{ly - 4}" stroke="{colour}" stroke-width="2"/>')
        out.append(f'<text x="{left + w + 35}" y="{ly}">{escape(name)}</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")

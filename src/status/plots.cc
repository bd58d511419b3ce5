// The plots of the status page: the last 15 minutes of /status.json's
// `history`, drawn as inline SVG by the page's own script. Nothing is
// loaded for them, so the page's policy (no source but its inline script
// and style) holds.

#include "status/page_parts.h"

namespace tarvex::status {

namespace {

constexpr std::string_view kPlots = R"js(
const SVG_NS = "http://www.w3.org/2000/svg";
// The plots' own coordinates (their viewBox); the page scales them.
const PLOT = {w: 440, h: 170, left: 44, right: 10, top: 8, bottom: 20};
const SPAN = 900;  // seconds: the history's whole length
// A program not long started has a short history: its plots span what
// there is (a minute at least) rather than squeeze it into the last pixels.
function span(n) { return Math.min(SPAN, Math.max(60, n)); }
function ago(s) {
  if (!s) return "now";
  if (s < 60) return "-" + s + " s";
  return "-" + (s % 60 ? (s / 60).toFixed(1) : s / 60) + " min";
}
const COLORS = ["#2f5bd3", "#c4320a", "#12805c", "#b54708", "#6941c6",
                "#c11574", "#0e7090", "#4e5ba6", "#667085"];

function svg(name, attrs, text) {
  const el = document.createElementNS(SVG_NS, name);
  for (const k of Object.keys(attrs)) el.setAttribute(k, attrs[k]);
  if (text !== undefined) el.textContent = String(text);
  return el;
}
// A round top for an axis: 1, 2 or 5 times a power of ten.
function axisTop(v) {
  if (!(v > 0)) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of [1, 2, 5]) if (m * p >= v) return m * p;
  return 10 * p;
}
function short(v) {
  if (v >= 1000) return (v / 1000).toFixed(v >= 10000 ? 0 : 1) + "k";
  return Number.isInteger(v) ? String(v) : v.toFixed(1);
}
// Draws `series` ([{label, values, dashed, dots}], a value for each of the
// `n` seconds, the last now; null where there is none) into the SVG `id`,
// and their legend with each one's latest value.
function plot(id, n, series, unit, none) {
  const el = $(id);
  el.replaceChildren();
  const legend = $(id.replace("plot-", "legend-"));
  legend.replaceChildren();
  el.dataset.seconds = n;
  let max = 0;
  for (const s of series) {
    for (const v of s.values) if (v !== null && v > max) max = v;
  }
  const top = axisTop(max);
  const right = PLOT.w - PLOT.right, bottom = PLOT.h - PLOT.bottom;
  const seconds = span(n);
  const x = (i) => right - (right - PLOT.left) * (n - 1 - i) / (seconds - 1);
  const y = (v) => bottom - (bottom - PLOT.top) * v / top;
  for (const f of [0, 0.5, 1]) {
    const at = y(top * f);
    el.appendChild(svg("line", {x1: PLOT.left, x2: right, y1: at, y2: at,
                                stroke: "#e4e7ec"}));
    el.appendChild(svg("text", {x: PLOT.left - 4, y: at + 3,
                                "text-anchor": "end"}, short(top * f)));
  }
  const step = [10, 15, 30, 60, 120, 300].find((t) => seconds / t <= 6);
  for (let back = 0; back <= seconds; back += step) {
    const anchor = !back ? "end" : back >= seconds - 1 ? "start" : "middle";
    el.appendChild(svg("text", {x: x(n - 1 - Math.min(back, seconds - 1)),
                                y: PLOT.h - 6, "text-anchor": anchor},
                       ago(back)));
  }
  if (!series.length || n < 2) {
    el.appendChild(svg("text", {x: (PLOT.left + right) / 2, y: PLOT.h / 2,
                                "text-anchor": "middle"},
                       n < 2 ? "gathering the first seconds" : none));
  }
  series.forEach((s, k) => {
    const color = COLORS[k % COLORS.length];
    const points = [];
    s.values.forEach((v, i) => {
      if (v !== null) points.push([x(i), y(v)]);
    });
    const line = svg("polyline", {
      points: points.map((p) => p.map((c) => c.toFixed(1)).join(",")).join(" "),
      fill: "none", stroke: color, "stroke-width": 1.5,
      "stroke-linejoin": "round"});
    if (s.dashed) line.setAttribute("stroke-dasharray", "5 3");
    line.dataset.series = s.label;
    line.dataset.points = points.length;
    line.appendChild(svg("title", {}, s.label));
    el.appendChild(line);
    // Seconds far apart stay visible as dots where a line alone would not.
    if (s.dots) {
      for (const p of points) {
        el.appendChild(svg("circle", {cx: p[0].toFixed(1),
                                      cy: p[1].toFixed(1), r: 1.8,
                                      fill: color}));
      }
    }
    let last = null;
    for (const v of s.values) if (v !== null) last = v;
    const item = document.createElement("span");
    const swatch = document.createElement("i");
    swatch.style.background = color;
    item.append(swatch,
                s.label + (last === null ? "" : " " + short(last) + unit));
    legend.appendChild(item);
  });
}
function plots(h) {
  const rate = [];
  for (const svc of ["dynamic", "static"]) {
    const used = (a) => a.some((v) => v > 0);
    const shown = svc === "dynamic" || used(h.handedOut[svc]) ||
                  used(h.planRate[svc]);
    if (!shown) continue;
    rate.push({label: svc, values: h.handedOut[svc]});
    rate.push({label: svc + " plan", values: h.planRate[svc], dashed: true});
  }
  plot("plot-rate", h.seconds, rate, "/s");
  const failures = [];
  for (const group of [h.refused, h.errors]) {
    for (const label of Object.keys(group)) {
      failures.push({label: label, values: group[label]});
    }
  }
  plot("plot-failures", h.seconds, failures, "/s",
       "none in the last 15 minutes");
  plot("plot-latency", h.seconds, [
    {label: "median", values: h.latencyMs.median, dots: true},
    {label: "p99", values: h.latencyMs.p99, dots: true},
  ], " ms");
}
)js";

}  // namespace

// Returns the constant itself. The view points into static storage and stays valid for the whole
// run, and StatusPage copies it into the page once. The time axis uses the first step among 10,
// 15, 30, 60, 120 and 300 seconds that gives at most six intervals, so a full 900-second span gets
// 300 and labels at now, -5 min, -10 min and -15 min. Null values are left out of the points, so a
// line joins the seconds on either side of a gap. short(1500) prints 1.5k and short(12345) prints
// 12k.
std::string_view PlotsScript() { return kPlots; }

}  // namespace tarvex::status

// The status page: fixed HTML whose inline script fetches /status.json
// every two seconds and draws it, the plots included (plots.cc). Values go
// into the page as text nodes only, never as markup, since addresses,
// errors and notices come from the admin server and the nodes.

#include <boost/json.hpp>
#include <string>

#include "status/page_parts.h"
#include "status/render.h"

namespace tarvex::status {

namespace {

constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tarvex status</title>
<style>
  :root { --fg: #1d2330; --muted: #667085; --line: #e4e7ec; --bg: #f5f6f8;
          --card: #fff; --ok: #12805c; --bad: #c4320a; --accent: #2f5bd3; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 14px/1.45 system-ui, -apple-system, "Segoe UI",
         Roboto, "Noto Sans", "Noto Sans CJK SC", sans-serif;
         color: var(--fg); background: var(--bg); }
  header { display: flex; flex-wrap: wrap; align-items: baseline; gap: 4px 16px;
           padding: 14px 24px; background: var(--card);
           border-bottom: 1px solid var(--line); }
  header h1 { margin: 0; font-size: 20px; }
  header .muted { font-size: 13px; }
  main { display: grid; gap: 16px; padding: 16px 24px; align-items: start;
         grid-template-columns: repeat(auto-fit, minmax(420px, 1fr)); }
  .col { display: flex; flex-direction: column; gap: 16px; min-width: 0; }
  section { background: var(--card); border: 1px solid var(--line);
            border-radius: 8px; padding: 12px 16px; min-width: 0; }
  section.wide { grid-column: 1 / -1; }
  h2 { margin: 0 0 8px; font-size: 15px; }
  h3 { margin: 12px 0 4px; font-size: 13px; color: var(--muted); }
  table { width: 100%; border-collapse: collapse; }
  th, td { text-align: left; padding: 4px 8px 4px 0;
           border-bottom: 1px solid var(--line); vertical-align: top; }
  th { font-weight: 600; color: var(--muted); font-size: 12px; }
  td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
  dl { display: grid; grid-template-columns: max-content 1fr; gap: 4px 16px;
       margin: 0; }
  dt { color: var(--muted); }
  dd { margin: 0; overflow-wrap: anywhere; }
  .muted { color: var(--muted); }
  .ok { color: var(--ok); font-weight: 600; }
  .bad { color: var(--bad); font-weight: 600; }
  .err { color: var(--bad); overflow-wrap: anywhere; }
  .zero { color: var(--muted); }
  .big { font-size: 22px; font-weight: 600; font-variant-numeric: tabular-nums; }
  .figures { display: flex; flex-wrap: wrap; gap: 8px 32px; }
  .figures div span { display: block; color: var(--muted); font-size: 12px; }
  meter { width: 90px; vertical-align: middle; }
  ul { margin: 0; padding-left: 18px; }
  footer { padding: 0 24px 16px; color: var(--muted); font-size: 12px; }
  #problems { margin: 16px 24px 0; padding: 12px 16px; border-radius: 8px;
              background: #fef3f2; border: 1px solid #fda29b; color: #7a271a; }
  #problems .problem + .problem { margin-top: 10px; }
  #problems b { font-size: 15px; }
  #problems p { margin: 2px 0 0; }
  .plots { display: grid; gap: 8px 24px;
           grid-template-columns: repeat(auto-fit, minmax(340px, 1fr)); }
  figure { margin: 0; min-width: 0; }
  figcaption { font-size: 13px; color: var(--muted); margin-bottom: 2px; }
  svg.plot { display: block; width: 100%; height: auto; }
  svg.plot text { font-size: 10px; fill: var(--muted); }
  .legend { display: flex; flex-wrap: wrap; gap: 2px 14px; font-size: 12px; }
  .legend i { display: inline-block; width: 12px; height: 3px;
              margin-right: 5px; vertical-align: middle; }
</style>
</head>
<body>
<header>
  <h1>tarvex</h1>
  <span id="version"></span>
  <span class="muted">mode <b id="mode"></b></span>
  <span class="muted">account <b id="account"></b></span>
  <span class="muted">controller <b id="controller-state"></b></span>
  <span class="muted">up <b id="uptime"></b></span>
  <span class="muted">local proxy <b id="local-proxy"></b></span>
</header>
<div id="problems" role="alert" hidden></div>
<main>
  <section class="wide">
    <h2>Last 15 minutes</h2>
    <div class="plots">
      <figure>
        <figcaption>Requests given an upstream per second, against the plan</figcaption>
        <svg id="plot-rate" class="plot" viewBox="0 0 440 170"></svg>
        <div class="legend" id="legend-rate"></div>
      </figure>
      <figure>
        <figcaption>Refusals and errors per second, by kind</figcaption>
        <svg id="plot-failures" class="plot" viewBox="0 0 440 170"></svg>
        <div class="legend" id="legend-failures"></div>
      </figure>
      <figure>
        <figcaption>Wait for the answer's first byte, in ms</figcaption>
        <svg id="plot-latency" class="plot" viewBox="0 0 440 170"></svg>
        <div class="legend" id="legend-latency"></div>
      </figure>
    </div>
  </section>

 <div class="col">
  <section>
    <h2>Plan</h2>
    <table>
      <thead><tr><th>Service</th><th class="n">Paid</th><th class="n">Free</th>
        <th class="n">Limited free</th><th class="n">Rate</th>
        <th class="n">Size cap</th><th>Since</th></tr></thead>
      <tbody>
        <tr><td>dynamic</td><td class="n" id="plan-dynamic-paid"></td>
          <td class="n" id="plan-dynamic-free"></td>
          <td class="n" id="plan-dynamic-limited"></td>
          <td class="n" id="plan-dynamic-rate"></td>
          <td class="n" id="plan-dynamic-cap"></td>
          <td id="plan-dynamic-since"></td></tr>
        <tr><td>static</td><td class="n" id="plan-static-paid"></td>
          <td class="n" id="plan-static-free"></td>
          <td class="n" id="plan-static-limited"></td>
          <td class="n" id="plan-static-rate"></td>
          <td class="n" id="plan-static-cap"></td>
          <td id="plan-static-since"></td></tr>
      </tbody>
    </table>
    <h3>Last notices</h3>
    <ul id="notices"></ul>
  </section>

  <section>
    <h2>Traffic</h2>
    <div class="figures">
      <div><span>up (to targets)</span><b class="big" id="bytes-up"></b></div>
      <div><span>down (to applications)</span><b class="big" id="bytes-down"></b></div>
      <div><span>tunnels open</span><b class="big" id="tunnels-open"></b></div>
      <div><span>tunnels opened</span><b class="big" id="tunnels-opened"></b></div>
    </div>
    <h3>Errors, by kind</h3>
    <table><tbody id="errors"></tbody></table>
  </section>
 </div>

 <div class="col">
  <section>
    <h2>Requests</h2>
    <table>
      <thead><tr><th>Service</th><th class="n">Given an upstream</th>
        <th class="n">Now</th><th>Against the plan</th></tr></thead>
      <tbody>
        <tr><td>dynamic</td><td class="n" id="handed-out-dynamic"></td>
          <td class="n" id="rate-dynamic"></td>
          <td><meter id="meter-dynamic" min="0" max="1" value="0"></meter>
            <span id="rate-of-dynamic" class="muted"></span></td></tr>
        <tr><td>static</td><td class="n" id="handed-out-static"></td>
          <td class="n" id="rate-static"></td>
          <td><meter id="meter-static" min="0" max="1" value="0"></meter>
            <span id="rate-of-static" class="muted"></span></td></tr>
      </tbody>
    </table>
    <div class="figures" style="margin-top:10px">
      <div><span>relayed plain</span><b class="big" id="relayed-http"></b></div>
      <div><span>relayed CONNECT</span><b class="big" id="relayed-connect"></b></div>
      <div><span>refused</span><b class="big" id="refused-total"></b></div>
    </div>
    <h3>Refused, by reason</h3>
    <table><tbody id="refused"></tbody></table>
  </section>
 </div>

  <section class="wide">
    <h2>Upstream nodes</h2>
    <table>
      <thead><tr><th>Address</th><th>Last verdict</th><th>Checked</th>
        <th class="n">Usable</th><th class="n">Unusable</th>
        <th>Last error</th></tr></thead>
      <tbody id="upstreams"></tbody>
    </table>
  </section>

  <section class="wide" id="exit-section" hidden>
    <h2>Exit servers of this node</h2>
    <table>
      <thead><tr><th>Address</th><th class="n">Requests served</th>
        <th class="n">Tunnels open</th><th class="n">Last delay</th>
        <th class="n">Average delay</th><th class="n">Longest delay</th></tr></thead>
      <tbody id="exits"></tbody>
    </table>
  </section>
</main>
<footer>
  <span id="controller-failure"></span>
  <span id="updated"></span>
  · <a href="/status.json">status.json</a> · <a href="/metrics">metrics</a>
  · <a href="/proxy.pac">proxy.pac</a>
</footer>
<script>
"use strict";
const REASONS = /*REASONS*/;
const NODE_MODES = ["Nod", "Own"];

function $(id) { return document.getElementById(id); }
function set(id, text) {
  const el = $(id);
  if (el) el.textContent = String(text);
}
function count(n) { return Number(n).toLocaleString("en-US"); }
function bytes(n) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let v = Number(n), u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return (u === 0 ? v : v.toFixed(1)) + " " + units[u];
}
function duration(s) {
  s = Math.max(0, Math.floor(s));
  const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24,
        m = Math.floor(s / 60) % 60, x = s % 60;
  if (d) return d + "d " + h + "h " + m + "m";
  if (h) return h + "h " + m + "m " + x + "s";
  if (m) return m + "m " + x + "s";
  return x + "s";
}
function ago(at, now) { return at ? duration(now - at) + " ago" : "never"; }
function clock(at) {
  if (!at) return "";
  const t = new Date(at * 1000), p = (v) => String(v).padStart(2, "0");
  return t.getFullYear() + "-" + p(t.getMonth() + 1) + "-" + p(t.getDate()) +
         " " + p(t.getHours()) + ":" + p(t.getMinutes()) + ":" + p(t.getSeconds());
}
function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = String(text);
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}
// Rebuilds a table body from rows of cells; each row is [key, cells].
function rows(id, list) {
  const body = $(id);
  body.replaceChildren();
  for (const [key, cells] of list) {
    const tr = document.createElement("tr");
    tr.dataset.key = key;
    for (const [text, cls, cellId] of cells) {
      const td = cell(tr, text, cls);
      if (cellId) td.id = cellId;
    }
    body.appendChild(tr);
  }
}
/*PLOTS*/
function problems(list) {
  const box = $("problems");
  box.replaceChildren();
  for (const p of list) {
    const div = document.createElement("div");
    div.className = "problem";
    div.dataset.kind = p.kind;
    const title = document.createElement("b");
    title.textContent = p.title;
    const text = document.createElement("p");
    text.textContent = p.text;
    div.append(title, text);
    box.appendChild(div);
  }
  box.hidden = !list.length;
}
function reasons(id, counts) {
  rows(id, Object.keys(counts).map((label) => [label, [
    [label, ""],
    [REASONS[label] || "", "muted"],
    [count(counts[label]), counts[label] ? "n" : "n zero", id + "-" + label],
  ]]));
}

function draw(s) {
  problems(s.problems);
  set("version", s.version);
  set("mode", s.mode);
  set("account", s.account || "(none)");
  set("controller-state", s.controller.state);
  $("controller-state").className = s.controller.state === "Running" ? "ok" : "bad";
  set("uptime", duration(s.uptimeSeconds));
  set("local-proxy", s.localProxy);
  set("controller-failure", s.controller.lastFailure ?
      "Last start-up failure (" + clock(s.controller.lastFailureAt) + "): " +
      s.controller.lastFailure + " ·" : "");
  set("updated", "updated " + clock(s.now));

  for (const svc of ["dynamic", "static"]) {
    const p = s.plan[svc];
    set("plan-" + svc + "-paid", p.payRate);
    set("plan-" + svc + "-free", p.freeRate);
    set("plan-" + svc + "-limited", p.limitFree);
    set("plan-" + svc + "-rate", p.rate + "/s");
    set("plan-" + svc + "-cap", p.sizeCapMiB > 0 ? p.sizeCapMiB + " MiB" : "none");
    set("plan-" + svc + "-since", p.takenAt ? clock(p.takenAt) : "no plan yet");
    const rate = s.requests.ratePerSecond[svc];
    set("handed-out-" + svc, count(s.requests.handedOut[svc]));
    set("rate-" + svc, rate.toFixed(1) + "/s");
    const meter = $("meter-" + svc);
    meter.max = Math.max(p.rate, 1);
    meter.value = Math.min(rate, meter.max);
    set("rate-of-" + svc, p.rate ? "of " + p.rate + "/s" : "no rate");
  }
  const notices = $("notices");
  notices.replaceChildren();
  for (const n of s.plan.notices.slice().reverse()) {
    const li = document.createElement("li");
    const when = document.createElement("span");
    when.className = "muted";
    when.textContent = clock(n.at) + " ";
    li.appendChild(when);
    li.appendChild(document.createTextNode(n.text));
    notices.appendChild(li);
  }
  if (!s.plan.notices.length) {
    const li = document.createElement("li");
    li.className = "muted";
    li.textContent = "none yet";
    notices.appendChild(li);
  }

  set("relayed-http", count(s.requests.relayed.http));
  set("relayed-connect", count(s.requests.relayed.connect));
  set("refused-total", count(Object.values(s.requests.refused)
                               .reduce((a, b) => a + b, 0)));
  reasons("refused", s.requests.refused);
  reasons("errors", s.errors);

  set("bytes-up", bytes(s.traffic.bytesUp));
  set("bytes-down", bytes(s.traffic.bytesDown));
  set("tunnels-open", count(s.traffic.tunnelsOpen));
  set("tunnels-opened", count(s.traffic.tunnelsOpened));

  rows("upstreams", s.upstreams.map((u) => [u.address, [
    [u.address, ""],
    [u.usable ? "usable" : "unusable", u.usable ? "ok" : "bad"],
    [ago(u.checkedAt, s.now), "muted"],
    [count(u.checksOk), "n"],
    [count(u.checksFailed), "n"],
    [u.lastError, "err"],
  ]]));
  if (!s.upstreams.length) {
    rows("upstreams", [["", [["no upstream checked yet", "muted"]]]]);
  }

  $("exit-section").hidden = !NODE_MODES.includes(s.mode) && !s.exitServers.length;
  rows("exits", s.exitServers.map((e) => [e.address, [
    [e.address, ""],
    [count(e.requests), "n"],
    [count(e.tunnelsOpen), "n"],
    [e.delayMs.last + " ms", "n"],
    [e.delayMs.average + " ms", "n"],
    [e.delayMs.max + " ms", "n"],
  ]]));
  plots(s.history);
}

async function refresh() {
  try {
    const r = await fetch("/status.json", {cache: "no-store"});
    if (!r.ok) throw new Error("status " + r.status);
    draw(await r.json());
    document.body.dataset.loaded = "yes";
  } catch (e) {
    set("updated", "no answer from the program (" + e.message + "); " +
        "the figures above are the last it gave");
  }
}
refresh();
setInterval(refresh, 2000);
</script>
</body>
</html>
)html";

}  // namespace

// Builds the page on the first call and returns the same string on every later one. The script
// inside reads /status.json by the key names StatusJson writes, such as plan, requests, traffic,
// upstreams, exitServers and history. A renamed key leaves an element empty or makes draw throw,
// and refresh then reports no answer. The browser formats the numbers: bytes(1536) gives 1.5 KiB,
// bytes(512) gives 512 B, and duration(90061) gives 1d 1h 1m. The meter's max is the plan rate, or
// 1 when there is none, and its value is clamped to that max.
const std::string& StatusPage() {
  // A function-local static is initialised once, even when several threads make the first call at
  // the same time. The lambda allocates the string with new and never deletes it, so the returned
  // reference stays valid until the process ends, through static destruction as well.
  static const std::string* page = [] {
    // Maps each label to its explanation. The page's reasons function reads it as REASONS[label]
    // for the middle column of the refused and errors tables. A label missing from this object
    // shows an empty cell, and if two entries shared a label, the later text would win.
    boost::json::object reasons;
    for (const stats::ReasonInfo& r : stats::kReasons) {
      // The key is the same label that ReasonsJson uses for the counts, which is how the page
      // pairs a count with its text.
      reasons[r.label] = r.text;
    }
    // Serialised JSON is a valid script expression; "</" is escaped so that
    // no text can end the script element.
    std::string table = boost::json::serialize(reasons);
    // at is not moved forward after a replacement. The new text puts a backslash right after the
    // '<', so the next search cannot match at that spot and moves on. For example, the serialised
    // value "a</b" becomes "a<\/b", which JSON and JavaScript both read back as "a</b".
    for (size_t at = 0; (at = table.find("</", at)) != std::string::npos;) {
      table.replace(at, 2, "<\\/");
    }
    // The copy is edited in place; kPage itself is not changed.
    auto* p = new std::string(kPage);
    p->replace(p->find("/*REASONS*/"), 11, table);
    // The plot functions go inside the same script element, ahead of problems and draw. draw's
    // last step calls plots(s.history), which is defined here.
    p->replace(p->find("/*PLOTS*/"), 9, PlotsScript());
    // Returning the raw pointer keeps the static a plain pointer, so no destructor is registered
    // for the string.
    return p;
  }();
  // Every caller gets a reference to the one shared string, which is fully built before the first
  // return.
  return *page;
}

}  // namespace tarvex::status

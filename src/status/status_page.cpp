// The status page served at "/": one self-contained HTML document.
#include "status/status.h"

namespace kavo {

// Everything the page needs is in this one text: no file, font or script is fetched from
// anywhere, so it works behind any proxy and on a machine with no Internet access. Figures
// are put into the page as text nodes only, never as markup.
const char* StatusPageHtml() {
  // The script fetches status.json with caching off and schedules the next fetch 2 s after each
  // attempt ends (in finally), so only one request is ever in flight. It reads fixed key names
  // from the JSON, including the flat per-session traffic keys, the drain object and the
  // sessionsClosed values it adds up, so renaming a key in RenderStatusJson breaks the page.
  // Figures go in through textContent and text nodes. The queue bar shows the send queue against
  // the queue capacity, capped at 100%. A failed fetch marks the state as down and shows the
  // error.
  return R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>KAVO status</title>
<style>
:root { color-scheme: light dark; --bg:#f6f7f9; --card:#fff; --ink:#1d2430; --dim:#667085;
        --line:#e3e6eb; --accent:#2f6fdf; --warn:#c2410c; --ok:#15803d; }
@media (prefers-color-scheme: dark) {
  :root { --bg:#12161c; --card:#1b2129; --ink:#e6e9ee; --dim:#98a2b3; --line:#2c343f;
          --accent:#6ea0ff; --warn:#fb923c; --ok:#4ade80; } }
* { box-sizing: border-box; }
body { margin:0; font:15px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif;
       background:var(--bg); color:var(--ink); }
header { display:flex; flex-wrap:wrap; align-items:baseline; gap:.4rem 1rem;
         padding:1rem 1.2rem .4rem; }
h1 { font-size:1.3rem; margin:0; }
#state { font-size:.85rem; color:var(--dim); }
#state.live::before { content:"\25CF  "; color:var(--ok); }
#state.down::before { content:"\25CF  "; color:var(--warn); }
main { padding:0 1.2rem 1.5rem; }
.cards { display:grid; grid-template-columns:repeat(auto-fill, minmax(9.5rem, 1fr)); gap:.6rem;
         margin:.6rem 0 1.2rem; }
.card { background:var(--card); border:1px solid var(--line); border-radius:.6rem;
        padding:.55rem .75rem; }
.card b { display:block; font-size:1.25rem; font-variant-numeric:tabular-nums; }
.card span { font-size:.78rem; color:var(--dim); }
h2 { font-size:1rem; margin:0 0 .5rem; }
table { width:100%; border-collapse:collapse; background:var(--card);
        border:1px solid var(--line); border-radius:.6rem; overflow:hidden; }
th, td { padding:.45rem .6rem; text-align:right; border-bottom:1px solid var(--line);
         font-variant-numeric:tabular-nums; white-space:nowrap; }
th { font-size:.75rem; color:var(--dim); font-weight:600; background:var(--bg); }
th:nth-child(-n+2), td:nth-child(-n+2), .st { text-align:left; }
td.st { white-space:normal; font-family:ui-monospace, monospace; font-size:.8rem; }
.bar { display:inline-block; width:3.5rem; height:.45rem; border-radius:.3rem;
       background:var(--line); vertical-align:middle; margin-right:.35rem; overflow:hidden; }
.bar i { display:block; height:100%; background:var(--accent); }
.hot { color:var(--warn); font-weight:600; }
#empty { color:var(--dim); padding:1rem 0; }
footer { color:var(--dim); font-size:.78rem; padding-top:1rem; }
@media (max-width: 720px) {
  thead { display:none; }
  table, tbody, tr, td { display:block; width:100%; border:0; background:none; }
  tr { background:var(--card); border:1px solid var(--line); border-radius:.6rem;
       margin-bottom:.6rem; padding:.3rem 0; }
  td { display:flex; justify-content:space-between; gap:1rem; padding:.25rem .8rem;
       text-align:right; white-space:normal; }
  td::before { content:attr(data-label); color:var(--dim); font-size:.8rem; text-align:left; }
  td.st { text-align:right; }
}
</style>
</head>
<body>
<header><h1>KAVO relay</h1><span id="state">connecting&hellip;</span></header>
<main>
<div class="cards" id="cards"></div>
<h2>Online now</h2>
<table id="sessions">
<thead><tr><th>Session</th><th>Address</th><th>Connected</th><th class="st">Stations</th>
<th>Frames in</th><th>Frames out</th><th>Queue</th><th>Drops</th><th>Ping</th></tr></thead>
<tbody></tbody>
</table>
<div id="empty" hidden>No clients are connected.</div>
<footer>Refreshes every 2 s from <a href="status.json">status.json</a> &middot;
<a href="metrics">metrics</a></footer>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
function duration(ms) {
  let s = Math.floor(ms / 1000);
  const d = Math.floor(s / 86400); s -= d * 86400;
  const h = Math.floor(s / 3600); s -= h * 3600;
  const m = Math.floor(s / 60); s -= m * 60;
  if (d) return d + "d " + h + "h";
  if (h) return h + "h " + m + "m";
  if (m) return m + "m " + s + "s";
  return s + "s";
}
function count(n) { return Number(n).toLocaleString("en-US"); }
function bytes(n) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i ? n.toFixed(1) : n) + " " + units[i];
}
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
function card(value, label) {
  const c = el("div", undefined, "card");
  c.append(el("b", value), el("span", label));
  return c;
}
function cell(label, content, cls) {
  const td = el("td", undefined, cls);
  td.dataset.label = label;
  if (typeof content === "string") td.textContent = content; else td.append(content);
  return td;
}
function queue(s) {
  const used = s.sendQueueBytes + s.receiveQueueBytes;
  const pct = Math.min(100, Math.round(100 * s.sendQueueBytes / s.queueCapacityBytes));
  const wrap = el("span");
  const bar = el("span", undefined, "bar");
  const fill = el("i");
  fill.style.width = pct + "%";
  bar.append(fill);
  wrap.append(bar, document.createTextNode(bytes(used)));
  wrap.title = "send " + s.sendQueueBytes + " B, receive " + s.receiveQueueBytes + " B";
  return wrap;
}
function render(data) {
  const sv = data.server, t = data.totals;
  const closed = Object.values(sv.sessionsClosed).reduce((a, b) => a + b, 0);
  $("cards").replaceChildren(
    card(sv.sessions + " / " + sv.maxSessions, "online"),
    card(duration(sv.uptimeMs), "uptime"),
    card(count(t.framesReceived), "frames in"),
    card(count(t.framesSent), "frames out"),
    card(bytes(t.payloadBytesReceived), "payload in"),
    card(bytes(t.payloadBytesSent), "payload out"),
    card(count(t.droppedQueueFull), "dropped (queue full)"),
    card(count(sv.sessionsAccepted) + " / " + count(closed), "accepted / closed"));
  const rows = data.sessions.map((s) => {
    const tr = el("tr");
    tr.dataset.session = s.session;
    tr.append(
      cell("Session", String(s.session)),
      cell("Address", s.address),
      cell("Connected", duration(s.connectedMs)),
      cell("Stations", s.stations.length ? s.stations.join(" ") : "\u2013", "st"),
      cell("Frames in", count(s.framesReceived)),
      cell("Frames out", count(s.framesSent)),
      cell("Queue", queue(s)),
      cell("Drops", count(s.droppedQueueFull), s.droppedQueueFull ? "hot" : ""),
      cell("Ping", s.pingRoundTripMs === null ? "\u2013" : s.pingRoundTripMs + " ms"));
    return tr;
  });
  document.querySelector("#sessions tbody").replaceChildren(...rows);
  $("sessions").hidden = rows.length === 0;
  $("empty").hidden = rows.length !== 0;
  const drain = sv.drain && sv.drain.draining
    ? "draining, " + sv.drain.playersLeft + " players left, at most " +
      duration(Math.max(0, sv.drain.timeoutMs - sv.drain.elapsedMs)) + " to go"
    : "listening on " + sv.listen;
  $("state").textContent = "live \u00b7 " + drain + " \u00b7 updated " +
    new Date().toLocaleTimeString();
  $("state").className = sv.drain && sv.drain.draining ? "down" : "live";
}
async function refresh() {
  try {
    const response = await fetch("status.json", { cache: "no-store" });
    if (!response.ok) throw new Error("HTTP " + response.status);
    render(await response.json());
  } catch (e) {
    $("state").textContent = "no answer from the server (" + e.message + ")";
    $("state").className = "down";
  } finally {
    setTimeout(refresh, 2000);
  }
}
refresh();
</script>
</body>
</html>
)HTML";
}

}  // namespace kavo

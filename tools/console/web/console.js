// The console's page: follows the device live (server-sent events from
// /api/live) and sends the technician's commands as POSTs of JSON.
"use strict";

const token = new URLSearchParams(location.search).get("token") || "";
const $ = (id) => document.getElementById(id);

// How long each sample took from the device's reply to the page, in ms
// (read by the browser test).
window.fieldlinkLatencies = [];

// A read of the console's, with the token when the page has one.
const withToken = (path) => path + (token ? "?token=" + encodeURIComponent(token) : "");

// A POST of JSON; its JSON reply, or an Error with the refusal's reason.
async function post(path, body) {
  const headers = { "Content-Type": "application/json" };
  if (token) headers["X-Fieldlink-Token"] = token;
  const response = await fetch(path, { method: "POST", headers, body: JSON.stringify(body) });
  const reply = await response.json().catch(() => ({ error: "no JSON in the reply" }));
  if (!response.ok) throw new Error(reply.error || "HTTP " + response.status);
  return reply;
}

// What wizard.js uses, and what it offers (set when it loads).
window.fieldlink = { post, withToken, wizard: null, showNoReading: null };

// --- live ------------------------------------------------------------------

const history = [];
const kHistory = 120;

function drawChart() {
  const canvas = $("chart");
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, canvas.width, canvas.height);
  const weights = history.filter((w) => w !== null);
  if (weights.length < 2) return;
  let low = Math.min(...weights), high = Math.max(...weights);
  if (high - low < 10) { low -= 5; high += 5; }
  const x = (i) => (i / (kHistory - 1)) * (canvas.width - 10) + 5;
  const y = (w) => canvas.height - 8 - ((w - low) / (high - low)) * (canvas.height - 16);
  g.strokeStyle = "#2a6fb0";
  g.lineWidth = 2;
  g.beginPath();
  let drawing = false;
  history.forEach((w, i) => {
    if (w === null) { drawing = false; return; }
    if (drawing) g.lineTo(x(i), y(w)); else g.moveTo(x(i), y(w));
    drawing = true;
  });
  g.stroke();
  g.fillStyle = "#5b6673";
  g.font = "12px sans-serif";
  g.fillText(String(Math.round(high)), 6, 14);
  g.fillText(String(Math.round(low)), 6, canvas.height - 4);
}

// An indicator never shows an old number as a live one: when a sample
// fails, or none has come for two sample periods, every number gives way
// to dashes and the cause is shown, until a fresh sample comes.
const kDash = "–";
let staleTimer = null;

function decimalsFor(step) {
  if (!(step > 0)) return 2;
  return Math.min(9, Math.max(0, Math.ceil(-Math.log10(step))));
}

function showNoReading(why) {
  for (const id of ["weight", "calibrated", "state", "value", "vcc"]) {
    $(id).textContent = kDash;
    $(id).classList.remove("overload");
  }
  const mark = $("stable");
  const settling = window.fieldlink.wizard && window.fieldlink.wizard.settling();
  mark.textContent = settling ? "settling: " + settling : "no reading";
  mark.className = "mark " + (settling ? "settling" : "none");
  $("cause").textContent = why;
}

window.fieldlink.showNoReading = (why) => showNoReading(why);

function showSample(s) {
  clearTimeout(staleTimer);
  $("sample").textContent = s.sample;
  const link = $("link");
  link.textContent = s.ok ? "link up" : "link down";
  link.className = "link " + (s.ok ? "up" : "down");
  $("stable-rule").textContent = s.stable_rule ? "stable: " + s.stable_rule : "";
  $("stable").title = s.stable_rule || "";
  if (!s.ok) {
    showNoReading(s.cause);
  } else {
    $("cause").textContent = "";
    const unit = s.unit ? " " + s.unit : "";
    for (const id of ["weight", "calibrated"]) $(id).classList.toggle("overload", !!s.overload);
    if (s.overload) {
      $("weight").textContent = s.overload === "top" ? "overload" : "underload";
      $("calibrated").textContent = s.calibrated === null ? kDash : $("weight").textContent;
    } else {
      $("weight").textContent = s.weight;
      $("calibrated").textContent = s.calibrated === null ? kDash
        : s.calibrated.toFixed(decimalsFor(s.resolution)) + unit;
    }
    $("state").textContent = s.state + " (" + s.state_name + ")";
    $("value").textContent = s.value;
    $("vcc").textContent = (s.vcc / 100).toFixed(2) + " V (" + s.vcc + ")";
    const mark = $("stable");
    const stable = s.stable && !s.overload;
    mark.textContent = s.overload ? "out of range" : stable ? "stable" : "unstable";
    mark.className = "mark " + (stable ? "stable" : "unstable");
  }
  staleTimer = setTimeout(() => {
    const paused = window.fieldlink.wizard && window.fieldlink.wizard.active();
    const link = $("link");
    link.textContent = "no sample";
    link.className = "link down";
    showNoReading(paused ? "polling waits while the session at the pan runs"
      : "no sample for " + 2 * s.interval_ms + " ms");
  }, 2 * (s.interval_ms || 200));
  history.push(s.ok ? s.weight : null);
  while (history.length > kHistory) history.shift();
  drawChart();
  requestAnimationFrame(() => {
    window.fieldlinkLatencies.push(Date.now() - s.replied_ms);
  });
}

function follow() {
  const events = new EventSource(withToken("/api/live"));
  events.addEventListener("sample", (e) => showSample(JSON.parse(e.data)));
  events.addEventListener("calibration", (e) => {
    if (window.fieldlink.wizard) window.fieldlink.wizard.show(JSON.parse(e.data));
  });
  events.onerror = () => {
    clearTimeout(staleTimer);
    const link = $("link");
    link.textContent = "console unreachable";
    link.className = "link down";
    showNoReading("the console does not answer");
  };
}

// --- commands --------------------------------------------------------------

function formBody(form) {
  const number = (name) => Number(form.elements[name].value);
  switch (form.dataset.path) {
    case "/api/command":
      return { command: number("command"), parameter: number("parameter"),
               timeout_ms: number("timeout_ms") };
    case "/api/params":
      return { params: ["p1", "p2", "p3", "p4", "p5"].map(number) };
    case "/api/upload":
      return { code: number("code"), words: [number("word1"), number("word2")] };
    default:
      return { state: number("state") };
  }
}

function describe(reply) {
  if (!reply.ok) return reply.what + ": failed: " + reply.cause;
  const r = reply.result;
  if (r.device_code !== undefined)
    return reply.what + ": written (register 1 = " + r.device_code + ", register 3 = " +
      r.register3 + ", register 4 = " + r.register4 + ")";
  return reply.what + ": done";
}

function wireCommands() {
  for (const form of document.querySelectorAll("#commands form")) {
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const out = form.querySelector("output.reply");
      const button = form.querySelector("button");
      out.textContent = "sending…";
      out.className = "reply";
      button.disabled = true;
      try {
        const reply = await post(form.dataset.path, formBody(form));
        out.textContent = describe(reply);
        out.className = "reply " + (reply.ok ? "ok" : "failed");
      } catch (err) {
        out.textContent = "refused: " + err.message;
        out.className = "reply failed";
      } finally {
        button.disabled = false;
      }
    });
  }
}

async function start() {
  try {
    const response = await fetch(withToken("/api/status"));
    const status = await response.json();
    $("device").textContent = status.device || status.error;
  } catch (err) {
    $("device").textContent = "console unreachable";
  }
  wireCommands();
  follow();
  if (window.fieldlink.wizard) window.fieldlink.wizard.start();
}

document.addEventListener("DOMContentLoaded", start);

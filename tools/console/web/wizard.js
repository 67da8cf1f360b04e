// The calibration at the pan, on the console's page: the plan, each prompt
// with its go-ahead, skip and repeat (each naming the prompt it answers),
// the stability progress, and the result: the fit with its residuals, plot
// and record, or the verification's verdict.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const { post, withToken } = window.fieldlink;
  let state = { active: false };
  let shownPrompt = null;  // the id of the prompt on screen

  const numbers = (text) => text.split(",").map((t) => t.trim()).filter((t) => t !== "").map(Number);
  const amount = (value) => value + (state.unit ? " " + state.unit : "");

  function cell(row, text) {
    const td = document.createElement("td");
    td.textContent = text;
    row.appendChild(td);
  }

  function fill(tbody, rows) {
    tbody.replaceChildren();
    for (const values of rows) {
      const tr = document.createElement("tr");
      values.forEach((v) => cell(tr, v));
      tbody.appendChild(tr);
    }
  }

  function showCalibration(r) {
    const trials = r.degree_choice ? r.degree_choice.trials : [];
    const chosen = trials.find((t) => t.degree === r.degree && t.within);
    $("result-summary").textContent = r.points.length + " points, degree " + r.degree +
      ", largest error " + r.largest_error.residual.toPrecision(4) +
      (chosen ? ", between the points " + chosen.error_between_points.toPrecision(4) : "") +
      ", RMS " + r.rms_error.toPrecision(4);
    $("result-coeffs").textContent = r.coeffs;
    $("result-choice").textContent = r.choice_text || "";
    fill($("result-points").tBodies[0], r.points.map((p) =>
      [p.raw, p.reference, p.fitted.toFixed(4), p.residual.toFixed(4)]));
    $("result-plot").src = withToken("/api/calibration/record/plot.svg");
    const files = $("result-files");
    files.replaceChildren(document.createTextNode("record: "));
    for (const name of ["points.csv", "coeffs.txt", "calibration.json", "plot.svg", "report.html"]) {
      const a = document.createElement("a");
      a.href = withToken("/api/calibration/record/" + name);
      a.download = name;
      a.textContent = name;
      files.append(a, " ");
    }
    $("calibration-result").classList.remove("hidden");
  }

  function showVerification(r) {
    const body = $("verification-points").tBodies[0];
    fill(body, r.points.map((p) =>
      [amount(p.reference), p.raw, p.value.toFixed(3), p.error.toFixed(3), p.pass ? "pass" : "FAIL"]));
    r.points.forEach((p, i) => body.rows[i].classList.toggle("fail", !p.pass));
    const verdict = $("verification-verdict");
    verdict.textContent = r.passed + " of " + state.references.length + " points within " +
      amount(r.tolerance) + (r.skipped ? " (" + r.skipped + " skipped)" : "") + ": " +
      (r.pass ? "pass" : "FAIL");
    verdict.className = r.pass ? "verdict-pass" : "verdict-fail";
    $("verification-result").classList.remove("hidden");
  }

  function show(s) {
    state = s;
    // Polling waits while the session runs: the live display shows the
    // settling instead of the last sample.
    if (s.active) window.fieldlink.showNoReading("polling waits while the session at the pan runs");
    $("paused").classList.toggle("hidden", !s.active);
    $("wizard-run").classList.toggle("hidden", !s.active);
    $("wizard-start").disabled = !!s.active;
    const p = s.prompt;
    if (p && p.id !== shownPrompt) {
      // A new prompt: what was refused before it is over.
      shownPrompt = p.id;
      $("wizard-error").textContent = "";
      $("plan-reply").textContent = "";
    }
    if (p) {
      $("wizard-prompt").textContent = p.done
        ? "All " + p.count + " points are through: capture to finish, or repeat the last one."
        : "Point " + (p.point + 1) + " of " + p.count + ": place " + amount(p.reference) +
          " on the pan, wait for it to rest, then capture.";
      $("wizard-refusal").textContent = p.not_recorded ? "Not recorded: " + p.not_recorded : "";
      $("wizard-skip").disabled = p.done;
    }
    const pan = s.pan_check;
    const doubtful = !!(s.active && pan && pan.problems.length && !pan.confirmed);
    $("pan-check").classList.toggle("hidden", !doubtful);
    $("pan-problems").textContent = doubtful ? "The empty pan: " + pan.problems.join("; ") +
      ". Put it right and capture again, or take it as it is." : "";
    $("wizard-progress").textContent = s.progress || "";
    const log = $("wizard-log");
    log.replaceChildren();
    for (const e of s.log || []) {
      const li = document.createElement("li");
      li.textContent = e.text;
      li.className = e.kind.replace(/ /g, "-");
      log.appendChild(li);
    }
    if (s.error || !s.active)
      $("wizard-error").textContent = s.error ? s.error + (s.trials ? "\n" + s.trials : "") : "";
    if (s.result && s.mode === "calibrate") showCalibration(s.result);
    if (s.result && s.mode === "verify") showVerification(s.result);
  }

  function answer(word) {
    if (!state.prompt) return;
    post("/api/calibration/answer", { prompt: state.prompt.id, answer: word })
      .catch((err) => { $("wizard-error").textContent = err.message; });
  }

  function modeChanged() {
    const verify = $("plan-form").elements.mode.value === "verify";
    for (const el of document.querySelectorAll(".verify-only")) el.classList.toggle("hidden", !verify);
    for (const el of document.querySelectorAll(".calibrate-only")) el.classList.toggle("hidden", verify);
  }

  const start = () => {
    const form = $("plan-form");
    form.elements.mode.addEventListener("change", modeChanged);
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const f = form.elements;
      const plan = { mode: f.mode.value, references: numbers(f.references.value), unit: f.unit.value };
      if (f.tolerance.value !== "") plan.tolerance = Number(f.tolerance.value);
      if (plan.mode === "verify") plan.coeffs = numbers(f.coeffs.value);
      else plan.degree = f.degree.value === "auto" ? "auto" : Number(f.degree.value);
      $("calibration-result").classList.toggle("hidden", plan.mode === "calibrate");
      $("verification-result").classList.add("hidden");
      const out = $("plan-reply");
      try {
        await post("/api/calibration/start", plan);
        out.textContent = "";
      } catch (err) {
        out.textContent = "refused: " + err.message;
        out.className = "reply failed";
      }
    });
    $("wizard-go").addEventListener("click", () => answer("go"));
    $("wizard-skip").addEventListener("click", () => answer("skip"));
    $("wizard-repeat").addEventListener("click", () => answer("repeat"));
    $("pan-confirm").addEventListener("click", () => answer("confirm-pan"));
    $("wizard-cancel").addEventListener("click", () => {
      post("/api/calibration/cancel", {}).catch((err) => { $("wizard-error").textContent = err.message; });
    });
    $("verify-this").addEventListener("click", () => {
      form.elements.mode.value = "verify";
      form.elements.coeffs.value = $("result-coeffs").textContent;
      modeChanged();
      form.scrollIntoView();
    });
  };
  // While a point settles: its progress, for the live display.
  const settling = () => (state.active && state.progress) || "";
  const active = () => !!state.active;
  window.fieldlink.wizard = { show, start, settling, active };
})();

// The web console's style sheet and script, as text in the program.
#include "assets.h"

#include <cstring>

namespace {

// Served as it stands, comments included, and ended only by the closing CSS delimiter, so quotes
// and brackets need no escaping. Several class names are set by the script below and must be
// changed in both: up, down, alert, muted, path, hide-narrow, and ok or bad on the message line.
// The labels in the narrow card layout come from the data-label that the script's cell() puts on a
// td. The @media block has to stay last: rules such as "th, td" and ".facts .wide" have equal
// weight above, and the later one wins.
const char* const Style = R"CSS(
:root { --ink: #1d2329; --muted: #5b6670; --line: #d5dbe0; --bg: #f5f7f9; --accent: #1f5f99;
        --ok: #2e7d32; --bad: #b3261e; --warn: #a15c00; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
       color: var(--ink); background: var(--bg); }
header { background: #22303c; color: #fff; padding: 10px 16px; display: flex; flex-wrap: wrap;
         gap: 8px 16px; align-items: baseline; }
header a { color: #fff; text-decoration: none; font-weight: 600; }
header .who { margin-left: auto; font-size: 13px; color: #cfd8df; }
header form { display: inline; }
header button { font-size: 12px; padding: 2px 8px; }
main { padding: 12px 16px; max-width: 1200px; margin: 0 auto; }
h1 { font-size: 20px; margin: 8px 0 12px; }
h2 { font-size: 16px; margin: 20px 0 8px; }
section { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: 10px 12px;
          margin-bottom: 14px; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 5px 8px; border-bottom: 1px solid var(--line);
         vertical-align: top; white-space: nowrap; }
th { font-size: 12px; color: var(--muted); text-transform: uppercase; letter-spacing: .03em; }
td.name { font-family: ui-monospace, "DejaVu Sans Mono", monospace; white-space: pre; }
/* A path has no spaces to break at: let it wrap anywhere rather than widen the table. */
td.path { white-space: normal; overflow-wrap: anywhere; min-width: 14em; }
.up { color: var(--ok); font-weight: 600; }
.down { color: var(--bad); font-weight: 600; }
.alert { color: var(--bad); }
.muted { color: var(--muted); }
.facts { display: grid; grid-template-columns: repeat(auto-fill, minmax(180px, 1fr)); gap: 6px 16px; }
.facts b { overflow-wrap: anywhere; }
.facts div span { display: block; font-size: 12px; color: var(--muted); }
.facts .wide { grid-column: span 2; }
.map { display: grid; grid-template-columns: 2.5em repeat(16, minmax(14px, 1fr)); gap: 2px;
       font: 11px/1 ui-monospace, monospace; max-width: 640px; }
.map .h { color: var(--muted); text-align: center; padding: 3px 0; }
.map .b { text-align: center; padding: 4px 0; border-radius: 2px; background: #e9edf0; }
.map .k-D { background: #c9dcf2; color: #103a66; }
.map .k-P { background: #cde8cf; color: #1b4d1e; }
.map .k-X { background: var(--bad); color: #fff; }
.map .k-o { background: #f0e7d6; color: #6a4b12; }
.map .long { font-weight: 700; text-decoration: underline; }
.legend { font-size: 12px; color: var(--muted); margin-top: 6px; }
/* A height of its own: lines coming in never move what is below it under the pointer. */
pre.trace { background: #11181f; color: #d7e1e8; padding: 8px; border-radius: 4px; height: 320px;
            overflow: auto; font-size: 12px; margin: 0; white-space: pre-wrap; word-break: break-all; }
button, input[type=submit] { font: inherit; padding: 4px 10px; border: 1px solid #9aa7b2;
                             border-radius: 4px; background: #fff; cursor: pointer; }
button.danger { border-color: var(--bad); color: var(--bad); }
form.row { display: flex; flex-wrap: wrap; gap: 8px; align-items: center; margin: 6px 0; }
#message { min-height: 1.4em; font-weight: 600; }
#message.bad { color: var(--bad); }
#message.ok { color: var(--ok); }
.login { max-width: 340px; margin: 40px auto; }
.login label { display: block; margin: 8px 0 2px; }
.login input { width: 100%; padding: 6px; font: inherit; }
@media (max-width: 600px) {
  main { padding: 8px; }
  th, td { padding: 4px 5px; font-size: 13px; }
  .hide-narrow { display: none; }
  .facts .wide { grid-column: auto; }
  /* Tables of many columns become one card a row, each value named, the buttons in reach. */
  table.cards thead { display: none; }
  table.cards tr { display: block; border-bottom: 1px solid var(--line); padding: 4px 0; }
  table.cards td { display: inline-block; border: 0; padding: 2px 10px 2px 0; }
  table.cards td[data-label]::before { content: attr(data-label) " "; color: var(--muted);
                                       font: 11px/1.4 system-ui, sans-serif; }
  table.cards td:first-child { display: block; font-weight: 600; }
  table.cards td.actions { display: block; padding-top: 4px; }
  table.cards td.alert:empty { display: none; }
}
)CSS";

// Every value from the server is put in with textContent, never as markup.
const char* const Script = R"JS(
'use strict';
(function () {
  const meta = document.querySelector('meta[name="csrf-token"]');
  const csrf = meta ? meta.content : '';
  const page = document.body.dataset.page;
  const unit = document.body.dataset.unit || '';

  function show(text, ok) {
    const m = document.getElementById('message');
    if (!m) return;
    m.textContent = text;
    m.className = ok ? 'ok' : 'bad';
  }

  async function call(method, url, body) {
    const options = { method: method, headers: { 'X-CSRF-Token': csrf }, credentials: 'same-origin' };
    if (body instanceof FormData) {
      options.body = body;
    } else if (body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    const r = await fetch(url, options);
    let answer = {};
    try { answer = await r.json(); } catch (e) { answer = { error: r.status + ' ' + r.statusText }; }
    if (!r.ok) {
      const failure = new Error(answer.error || (r.status + ' ' + r.statusText));
      failure.status = r.status;
      failure.answer = answer;
      throw failure;
    }
    return answer;
  }

  // After a failed change: a 409 that names programs the change would replace shows both of
  // each and asks. Returns when the change is to be sent again with replace; throws otherwise.
  function askReplace(e) {
    if (e.status !== 409 || !e.answer || !Array.isArray(e.answer.conflicts)) throw e;
    const a = e.answer;
    const lines = a.conflicts.map(c =>
      c.name + ':\n  on ' + a.unit + ' now: info "' + c.existing.info + '"' +
      '\n  replacing it: info "' + c.incoming.info + '" from ' + c.incoming.from);
    if (!confirm('Unit ' + a.unit + ' already holds a program of that name. ' +
                 'Replace it?\n\n' + lines.join('\n\n'))) {
      throw new Error('Nothing written: ' + a.unit + ' keeps its own ' +
                      a.conflicts.map(c => c.name).join(', '));
    }
  }

  function cell(row, text, cls, label) {
    const td = document.createElement('td');
    td.textContent = text === null || text === undefined ? '-' : String(text);
    if (cls) td.className = cls;
    if (label) td.dataset.label = label;
    row.appendChild(td);
    return td;
  }

  function lastRequest(u) {
    return u.last_request ? u.last_request + ' ' + age(u.last_request_age_s) : 'never';
  }

  function age(s) {
    if (s === null || s === undefined) return '-';
    if (s < 120) return s + ' s ago';
    if (s < 7200) return Math.round(s / 60) + ' min ago';
    return Math.round(s / 3600) + ' h ago';
  }

  function alertsText(alerts) {
    if (!alerts || alerts.length === 0) return '';
    return alerts.map(a => a.event + ': ' + a.text).join('; ');
  }

  async function refreshUnits() {
    const body = document.getElementById('units');
    if (!body) return;
    let units;
    try { units = await call('GET', '/api/v1/units'); } catch (e) { show(e.message, false); return; }
    body.textContent = '';
    for (const u of units) {
      const tr = document.createElement('tr');
      const td = document.createElement('td');
      const a = document.createElement('a');
      a.href = '/units/' + encodeURIComponent(u.name);
      a.textContent = u.name;
      td.appendChild(a);
      tr.appendChild(td);
      if (!u.reachable) {
        cell(tr, 'not answering: ' + u.problem, 'down').colSpan = 7;
      } else {
        cell(tr, u.device, '', 'Device');
        cell(tr, u.line, u.line === 'up' ? 'up' : 'down', 'Line');
        cell(tr, u.image, 'hide-narrow path', 'Image');
        cell(tr, lastRequest(u), '', 'Last request');
        cell(tr, u.last_save || '-', 'hide-narrow', 'Last save');
        cell(tr, u.unsaved_changes, '', 'Unsaved');
        cell(tr, alertsText(u.alerts), 'alert');
      }
      body.appendChild(tr);
    }
  }

  async function refreshUnit() {
    let u;
    try { u = await call('GET', '/api/v1/units/' + encodeURIComponent(unit)); } catch (e) { return; }
    for (const el of document.querySelectorAll('[data-field]')) {
      const k = el.dataset.field;
      let v = u[k];
      if (k === 'last_request') v = lastRequest(u);
      if (k === 'alerts') v = alertsText(v) || 'none';
      el.textContent = v === null || v === undefined ? '-' : String(v);
      if (k === 'line') el.className = v === 'up' ? 'up' : 'down';
      if (k === 'alerts') el.className = v === 'none' ? 'muted' : 'alert';
    }
  }

  let traceNext = 0;
  async function refreshTrace() {
    const pre = document.getElementById('trace');
    if (!pre) return;
    let t;
    try {
      t = await call('GET', '/api/v1/units/' + encodeURIComponent(unit) + '/trace?after=' + traceNext);
    } catch (e) { return; }
    traceNext = t.next;
    if (t.lines.length === 0) return;
    const kept = (pre.textContent ? pre.textContent.split('\n') : []).concat(t.lines).slice(-200);
    pre.textContent = kept.join('\n');
    pre.scrollTop = pre.scrollHeight;
  }

  const base = '/api/v1/units/' + encodeURIComponent(unit);
  function done(text) { show(text, true); setTimeout(() => location.reload(), 700); }

  function wireUnitPage() {
    const upload = document.getElementById('upload');
    if (upload) upload.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const send = (replace) => {
        const form = new FormData(upload);
        if (replace) form.append('replace', 'true');
        return call('POST', base + '/programs', form);
      };
      try {
        let r;
        try {
          r = await send(false);
        } catch (e) {
          askReplace(e);
          r = await send(true);
        }
        done('Written: ' + r.written.join(', '));
      } catch (e) { show(e.message, false); }
    });
    for (const b of document.querySelectorAll('button[data-action]')) {
      b.addEventListener('click', async () => {
        const name = b.dataset.name;
        const action = b.dataset.action;
        try {
          if (action === 'delete') {
            if (!confirm('Delete program ' + name + ' from unit ' + unit + '?')) return;
            await call('POST', base + '/programs/delete', { name: name });
            done('Deleted ' + name);
          } else if (action === 'rename') {
            const to = prompt('New name for ' + name + ' on unit ' + unit + ':', name);
            if (to === null || to === name) return;
            if (!confirm('Rename ' + name + ' to ' + to + ' on unit ' + unit + '?')) return;
            await call('POST', base + '/programs/rename', { name: name, to: to });
            done('Renamed ' + name + ' to ' + to);
          } else if (action === 'copy') {
            const select = document.getElementById('copy-to');
            const target = select ? select.value : '';
            if (!target) { show('No other unit to copy to', false); return; }
            if (!confirm('Copy ' + name + ' from ' + unit + ' to unit ' + target + '?')) return;
            const copy = { name: name, to_unit: target };
            try {
              await call('POST', base + '/programs/copy', copy);
            } catch (e) {
              askReplace(e);
              copy.replace = true;
              await call('POST', base + '/programs/copy', copy);
            }
            show('Copied ' + name + ' to ' + target, true);
          }
        } catch (e) { show(e.message, false); }
      });
    }
    const restore = document.getElementById('restore');
    if (restore) restore.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const typed = prompt('Every block of unit ' + unit + ' is replaced by the image. ' +
                           'Type the unit\'s name, ' + unit + ', to restore:');
      if (typed === null) return;
      const form = new FormData(restore);
      form.append('confirm', typed);
      try {
        const r = await call('POST', base + '/restore', form);
        done('Restored: ' + r.blocks + ' blocks written');
      } catch (e) { show(e.message, false); }
    });
  }

  if (page === 'units') {
    refreshUnits();
    setInterval(refreshUnits, 2000);
  } else if (page === 'unit') {
    wireUnitPage();
    refreshTrace();
    setInterval(refreshUnit, 2000);
    setInterval(refreshTrace, 1000);
  }
})();
)JS";

// Ties each path to its content type and text; a further asset needs an entry here to be found.
// The script chooses its work by the body's data-page: "units" redraws the list every 2 seconds,
// "unit" refreshes the facts every 2 seconds and the trace every second. The trace asks only for
// lines after the last "next" it got and keeps the newest 200. Upload and copy are first sent
// without replace; only a 409 that lists conflicts, once the user agrees, leads to a second
// request with it.
const Asset Assets[] = {
    {"/assets/app.css", "text/css; charset=utf-8", Style},
    {"/assets/app.js", "text/javascript; charset=utf-8", Script},
};

} // namespace

// Compares the whole path byte for byte, so case matters and "/assets/app.css?v=1" finds nothing:
// a query has to be cut off before the call. path must be a terminated string, since strcmp reads
// it unchecked. The result points into the constant table, stays valid for the life of the program
// and must not be freed.
const Asset* findAsset(const char* path) {
    // A linear search is enough for a table this short. The loop variable has to be a reference,
    // because the address returned must be that of the table's entry and not of a local copy.
    for (const Asset& a : Assets)
        if (std::strcmp(a.path, path) == 0)
            return &a;
    // Null is the ordinary answer for a path that is not in the table, so a caller has to test for
    // it before using the result.
    return nullptr;
}

// The history page's script. It reads the JSON block, lays out the annotation lanes and, per
// partition, one header row and one lane per client, and draws on a canvas only the rows and
// operations in view. Test hooks: the element #status carries the counts once the page is
// drawn (and the zoom, and the axis labels last drawn), #details the selected operation's
// width on screen, #errors collects script errors, and a location hash "#select=P,I" clicks
// operation I of the P-th partition shown (or "#select=a,I" annotation I), as a user would.
'use strict';
(function () {
const errorsEl = document.getElementById('errors');
function reportError(msg) {
  errorsEl.hidden = false;
  errorsEl.textContent += msg + '\n';
  errorsEl.dataset.count = String(Number(errorsEl.dataset.count) + 1);
}
window.addEventListener('error', e => reportError('script error: ' + (e.message || e)));
window.addEventListener('unhandledrejection', e => reportError('script error: ' + e.reason));

const D = JSON.parse(document.getElementById('data').textContent);
const GUTTER = 180, AXIS = 26, ROW = 22, HEAD = 24, BAR = 16;
const PALETTE = ['#7fc97f', '#80b1d3', '#fdb462', '#bc80bd', '#fb8072', '#ffed6f', '#8dd3c7',
                 '#bebada', '#b3de69', '#fccde5', '#d9d9d9', '#ccebc5'];
const canvas = document.getElementById('cv');
const ctx = canvas.getContext('2d');
const scroll = document.getElementById('scroll');
const spacer = document.getElementById('spacer');
const details = document.getElementById('details');
const status = document.getElementById('status');

// ---- Model of the page ----
// Times are nanoseconds since D.t0. Beyond 2^53 they come as decimal strings: drawn as
// (rounded) numbers, and kept exact for the details.
function exactTimes(obj, keys) {
  if (!keys.some(k => typeof obj[k] === 'string')) return;
  obj.exact = {};
  for (const k of keys) { obj.exact[k] = String(obj[k]); obj[k] = Number(obj[k]); }
}
const parts = D.partitions;
for (const p of parts) for (const o of p.ops) exactTimes(o, [1, 2]);
for (const a of D.annotations) exactTimes(a, ['start', 'end']);
// The moment the page marks (where a failure was seen), if any.
const moment = D.moment ? {t: Number(D.moment.t), label: D.moment.label} : null;
const laneNames = new Map(D.lanes || []);
let span = 1, total = 0;
for (const p of parts) {
  total += p.ops.length;
  for (const o of p.ops) span = Math.max(span, o[2]);
  p.unplaceableSet = new Set(p.unplaceable);
  p.pos = [];  // per linearization: position of each operation, or -1
}
for (const a of D.annotations) span = Math.max(span, a.end);
if (moment) span = Math.max(span, moment.t);
const hidden = new Set();
const lanesHidden = new Set();  // annotation lanes switched off

function linPos(p, li) {
  if (!p.pos[li]) {
    const pos = new Int32Array(p.ops.length).fill(-1);
    p.lins[li].ops.forEach((op, k) => { pos[op] = k; });
    p.pos[li] = pos;
  }
  return p.pos[li];
}

// Rows from top to bottom: annotation rows, then per partition a header and its lanes.
const rows = [];
let height = 0;
function addRow(r) { r.y = height; height += r.h; rows.push(r); return r; }
function prefixMax(items, end) {
  const m = new Float64Array(items.length);
  let x = -Infinity;
  items.forEach((it, k) => { x = Math.max(x, end(it)); m[k] = x; });
  return m;
}
if (D.annotations.length > 0) {
  // One lane per annotation lane number, named by what its notes show, split into rows
  // where notes overlap; every row carries the lane's name.
  addRow({kind: 'head', h: HEAD, label: 'annotations'});
  const lanes = [...new Set(D.annotations.map(a => a.client))].sort((a, b) => a - b);
  for (const lane of lanes) {
    const order = D.annotations.map((a, i) => i).filter(i => D.annotations[i].client === lane)
        .sort((x, y) => D.annotations[x].start - D.annotations[y].start);
    const packed = [];
    for (const i of order) {
      const a = D.annotations[i];
      let r = packed.find(r => r.last <= a.start);
      if (!r) { r = {last: -Infinity, items: []}; packed.push(r); }
      r.items.push(i);
      r.last = a.end;
    }
    const name = laneNames.has(lane) ? laneNames.get(lane) : 'lane ' + lane;
    packed.forEach((r, k) => {
      addRow({kind: 'ann', h: ROW, label: name, cont: k > 0, lane: lane, items: r.items,
              max: prefixMax(r.items, i => D.annotations[i].end)});
    });
  }
}
// What a partition's check came to, in words: a partition left unknown because another one
// failed first was not checked at all, unlike one that ran out of a limit.
function resultText(p) {
  if (p.unchecked) return 'not checked (the scenario failed first)';
  if (p.result === 'Unknown' && p.stopped_by !== undefined) return 'not checked: stopped after ' + p.stopped_by + ' failed';
  if (p.result === 'Unknown') return 'Unknown (' + (p.limit || 'time') + ' limit)';
  return p.result;
}
parts.forEach((p, pi) => {
  p.headRow = addRow({kind: 'head', h: HEAD, part: pi,
                      label: p.name + ' \u2014 ' + resultText(p) + ' (' + p.ops.length + ' ops)'});
  // One pass over the operations, however many clients there are.
  const byClient = new Map();
  p.ops.forEach((o, i) => {
    if (!byClient.has(o[0])) byClient.set(o[0], []);
    byClient.get(o[0]).push(i);
  });
  for (const c of [...byClient.keys()].sort((a, b) => a - b)) {
    const items = byClient.get(c);
    addRow({kind: 'lane', h: ROW, part: pi, label: 'client ' + c, items: items,
            max: prefixMax(items, i => p.ops[i][2])});
  }
});
height += 20;

// ---- View state ----
let scale = 1;  // pixels per nanosecond
let hover = null, selected = null;  // {part, op} or {ann}
const focus = () => selected || hover;

function viewWidth() { return scroll.clientWidth; }
function viewHeight() { return scroll.clientHeight; }
function maxScale() { return 1.5e7 / span; }
function fitScale() { return Math.max(50, viewWidth() - GUTTER - 30) / span; }
function minScale() { return Math.min(1e-12, fitScale() / 4); }
function setScale(s, anchorX) {
  s = Math.min(Math.max(s, minScale()), maxScale());
  const ax = anchorX === undefined ? (viewWidth() - GUTTER) / 2 : anchorX - GUTTER;
  const t = (scroll.scrollLeft + ax) / scale;
  scale = s;
  spacer.style.width = (GUTTER + span * scale + 40) + 'px';
  spacer.style.height = (AXIS + height) + 'px';
  scroll.scrollLeft = Math.max(0, t * scale - ax);
  requestDraw();
}
function fit() { setScale(fitScale()); scroll.scrollLeft = 0; }

// Which linearization numbers partition p's operations: the one through the operation in
// focus, when it is in p, else the longest.
function shownLin(pi) {
  const f = focus();
  const p = parts[pi];
  // The details of an operation that could not be placed speak of the longest one.
  if (f && f.part === pi && !p.unplaceableSet.has(f.op) && p.through[f.op] >= 0) return p.through[f.op];
  return p.lins.length > 0 ? 0 : -1;
}

function fmtTime(ns) {
  const a = Math.abs(ns);
  if (a >= 1e9) return (ns / 1e9).toFixed(3).replace(/\.?0+$/, '') + ' s';
  if (a >= 1e6) return (ns / 1e6).toFixed(3).replace(/\.?0+$/, '') + ' ms';
  if (a >= 1e3) return (ns / 1e3).toFixed(3).replace(/\.?0+$/, '') + ' \u00b5s';
  return ns + ' ns';
}
// An axis label: in the unit of its magnitude, with as many decimals as tell ticks step apart.
function fmtTick(ns, step) {
  const a = Math.abs(ns);
  const [unit, name] = a >= 1e9 ? [1e9, ' s'] : a >= 1e6 ? [1e6, ' ms'] : a >= 1e3 ? [1e3, ' \u00b5s'] : [1, ' ns'];
  const decimals = Math.min(9, Math.max(0, Math.ceil(Math.log10(unit / step) - 1e-9)));
  return (ns / unit).toFixed(decimals) + name;
}
function niceStep(ns) {
  const p = Math.pow(10, Math.floor(Math.log10(ns)));
  for (const m of [1, 2, 5, 10]) if (m * p >= ns) return m * p;
  return 10 * p;
}

// ---- Drawing ----
let drawPending = false;
function requestDraw() {
  if (!drawPending) { drawPending = true; requestAnimationFrame(() => { drawPending = false; draw(); }); }
}
function rowAt(y) {  // y in content coordinates
  let lo = 0, hi = rows.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1, r = rows[mid];
    if (y < r.y) hi = mid - 1; else if (y >= r.y + r.h) lo = mid + 1; else return r;
  }
  return null;
}
function firstEndingAfter(max, t) {  // first k with max[k] >= t
  let lo = 0, hi = max.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (max[mid] < t) lo = mid + 1; else hi = mid; }
  return lo;
}
let drawnOps = 0;
function draw() {
  const W = viewWidth(), H = viewHeight(), dpr = window.devicePixelRatio || 1;
  if (canvas.width !== Math.round(W * dpr) || canvas.height !== Math.round(H * dpr)) {
    canvas.width = Math.round(W * dpr); canvas.height = Math.round(H * dpr);
    canvas.style.width = W + 'px'; canvas.style.height = H + 'px';
  }
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, W, H);
  ctx.font = '12px system-ui, sans-serif';
  ctx.textBaseline = 'middle';
  const sx = scroll.scrollLeft, sy = scroll.scrollTop;
  const tLeft = sx / scale, tRight = (sx + W - GUTTER) / scale;
  const X = t => GUTTER + t * scale - sx;
  const f = focus();
  drawnOps = 0;
  const first = rows.findIndex(r => r.y + r.h > sy);
  for (let k = Math.max(0, first); k < rows.length; ++k) {
    const r = rows[k], y = AXIS + r.y - sy;
    if (y > H) break;
    if (r.kind === 'head') {
      ctx.fillStyle = '#eef0f3'; ctx.fillRect(0, y, W, r.h);
      continue;
    }
    if ((k & 1) === 0) { ctx.fillStyle = '#fafafa'; ctx.fillRect(GUTTER, y, W, r.h); }
    const by = y + (r.h - BAR) / 2;
    if (r.kind === 'ann') {
      if (lanesHidden.has(r.lane)) continue;
      for (let j = firstEndingAfter(r.max, tLeft); j < r.items.length; ++j) {
        const ai = r.items[j], a = D.annotations[ai];
        if (a.start > tRight) break;
        const x = X(a.start), w = Math.max(2, (a.end - a.start) * scale);
        ctx.fillStyle = a.bg || '#e0e0e0'; ctx.fillRect(x, by, w, BAR);
        const on = f && f.ann === ai;
        ctx.strokeStyle = on ? '#000' : '#999'; ctx.lineWidth = on ? 2 : 1; ctx.strokeRect(x, by, w, BAR);
        const text = annText(a);
        if (w >= 24) {
          label(text, x, by, w, a.text || '#222');
        } else {
          // Too narrow (a point): the text goes beside the mark, up to the next note of the row.
          const next = j + 1 < r.items.length ? X(D.annotations[r.items[j + 1]].start) : W;
          label(text, x + w + 1, by, Math.min(next - x - w - 4, 320), '#444');
        }
      }
      continue;
    }
    const p = parts[r.part], li = shownLin(r.part), pos = li >= 0 ? linPos(p, li) : null;
    for (let j = firstEndingAfter(r.max, tLeft - 2 / scale); j < r.items.length; ++j) {
      const i = r.items[j], o = p.ops[i];
      if (o[1] > tRight) break;
      if (hidden.has(o[4])) continue;
      const x = X(o[1]), w = Math.max(1, (o[2] - o[1]) * scale);
      const n = pos ? pos[i] : -1, bad = p.unplaceableSet.has(i);
      ctx.globalAlpha = n >= 0 || bad ? 1 : 0.45;
      ctx.fillStyle = PALETTE[o[4] % PALETTE.length]; ctx.fillRect(x, by, w, BAR);
      ctx.globalAlpha = 1;
      const on = f && f.part === r.part && f.op === i;
      if (bad) { ctx.strokeStyle = '#d00000'; ctx.lineWidth = 2; ctx.strokeRect(x, by, w, BAR); }
      if (on) { ctx.strokeStyle = '#000'; ctx.lineWidth = 2.5; ctx.strokeRect(x - 1, by - 1, w + 2, BAR + 2); }
      else if (w > 3 && !bad) { ctx.strokeStyle = 'rgba(0,0,0,0.35)'; ctx.lineWidth = 1; ctx.strokeRect(x, by, w, BAR); }
      label((bad ? '\u2716 ' : '') + (n >= 0 ? (n + 1) + '. ' : '') + o[3], x, by, w, '#111');
      ++drawnOps;
    }
  }
  if (moment) {
    const x = X(moment.t);
    if (x >= GUTTER && x <= W) {
      ctx.strokeStyle = '#d00000'; ctx.lineWidth = 2;
      ctx.beginPath(); ctx.moveTo(x, AXIS); ctx.lineTo(x, H); ctx.stroke();
    }
  }
  // Gutter with the row labels.
  ctx.fillStyle = '#fff'; ctx.fillRect(0, AXIS, GUTTER, H);
  for (let k = Math.max(0, first); k < rows.length; ++k) {
    const r = rows[k], y = AXIS + r.y - sy;
    if (y > H) break;
    if (r.kind === 'head') {
      ctx.fillStyle = '#eef0f3'; ctx.fillRect(0, y, W, r.h);
      const p = r.part === undefined ? null : parts[r.part];
      ctx.fillStyle = p && p.result === 'Illegal' ? '#b00020' : p && p.result === 'Unknown' ? '#a05a00' : '#222';
      ctx.font = 'bold 12px system-ui, sans-serif';
      ctx.fillText(r.label, 6, y + r.h / 2);
      ctx.font = '12px system-ui, sans-serif';
    } else {
      ctx.fillStyle = r.cont ? '#999' : '#444'; ctx.fillText(r.label, 10, y + r.h / 2);
    }
  }
  ctx.strokeStyle = '#ccc'; ctx.beginPath(); ctx.moveTo(GUTTER + 0.5, AXIS); ctx.lineTo(GUTTER + 0.5, H); ctx.stroke();
  // Time axis.
  ctx.fillStyle = '#f3f3f3'; ctx.fillRect(0, 0, W, AXIS);
  ctx.strokeStyle = '#999'; ctx.beginPath(); ctx.moveTo(0, AXIS - 0.5); ctx.lineTo(W, AXIS - 0.5); ctx.stroke();
  const step = niceStep(90 / scale);
  ctx.fillStyle = '#333';
  const ticks = [];
  for (let k = Math.floor(tLeft / step); k * step <= tRight; ++k) {
    const t = k * step, x = X(t);
    if (x < GUTTER) continue;
    ctx.beginPath(); ctx.moveTo(x + 0.5, AXIS - 7); ctx.lineTo(x + 0.5, AXIS); ctx.stroke();
    const text = fmtTick(t, step);
    ctx.fillText(text, x + 3, AXIS / 2 - 2);
    ticks.push(text);
  }
  status.dataset.ticks = JSON.stringify(ticks);
  status.dataset.scale = String(scale);
  ctx.fillText('time since first call', 6, AXIS / 2 - 2);
  if (moment) {
    // The marked moment's label, over the ticks.
    const x = X(moment.t);
    if (x >= GUTTER && x <= W) {
      ctx.font = 'bold 12px system-ui, sans-serif';
      const text = '\u25bc ' + moment.label, w = ctx.measureText(text).width;
      const left = Math.min(Math.max(GUTTER, x - 5), W - w - 4);
      ctx.fillStyle = '#fff'; ctx.fillRect(left - 2, 1, w + 4, AXIS - 9);
      ctx.fillStyle = '#d00000'; ctx.fillText(text, left, AXIS / 2 - 2);
      ctx.font = '12px system-ui, sans-serif';
    }
  }
}
// The text drawn for a note: its description, else its tag.
function annText(a) { return a.desc || a.tag; }
function label(text, x, y, w, color) {
  if (w < 24) return;
  ctx.save();
  ctx.beginPath(); ctx.rect(x + 1, y, w - 2, BAR); ctx.clip();
  ctx.fillStyle = color; ctx.fillText(text, Math.max(x, GUTTER) + 3, y + BAR / 2 + 0.5);
  ctx.restore();
}

// ---- Pointer ----
function hitTest(clientX, clientY) {
  const rect = scroll.getBoundingClientRect();
  const px = clientX - rect.left, py = clientY - rect.top;
  if (px < GUTTER || py < AXIS || px > viewWidth() || py > viewHeight()) return null;
  const r = rowAt(py - AXIS + scroll.scrollTop);
  if (!r || r.kind === 'head') return null;
  const t = (px - GUTTER + scroll.scrollLeft) / scale, tol = 3 / scale;
  let found = null;
  if (r.kind === 'ann') {
    if (lanesHidden.has(r.lane)) return null;
    for (let j = firstEndingAfter(r.max, t - tol); j < r.items.length; ++j) {
      const a = D.annotations[r.items[j]];
      if (a.start > t + tol) break;
      if (a.end >= t - tol) found = {ann: r.items[j]};
    }
    return found;
  }
  const p = parts[r.part];
  for (let j = firstEndingAfter(r.max, t - tol); j < r.items.length; ++j) {
    const i = r.items[j], o = p.ops[i];
    if (o[1] > t + tol) break;
    if (o[2] >= t - tol && !hidden.has(o[4])) found = {part: r.part, op: i};
  }
  return found;
}
const same = (a, b) => (a === b) || (a && b && a.part === b.part && a.op === b.op && a.ann === b.ann);
scroll.addEventListener('mousemove', e => {
  const h = hitTest(e.clientX, e.clientY);
  if (!same(h, hover)) { hover = h; showDetails(); requestDraw(); }
});
scroll.addEventListener('mouseleave', () => { if (hover) { hover = null; showDetails(); requestDraw(); } });
scroll.addEventListener('click', e => {
  selected = hitTest(e.clientX, e.clientY);
  showDetails(); requestDraw();
});
document.addEventListener('keydown', e => {
  if (e.key === 'Escape') { selected = null; showDetails(); requestDraw(); }
});
scroll.addEventListener('scroll', requestDraw);
scroll.addEventListener('wheel', e => {
  if (!e.ctrlKey && !e.metaKey) return;
  e.preventDefault();
  const rect = scroll.getBoundingClientRect();
  setScale(scale * Math.pow(1.0015, -e.deltaY), e.clientX - rect.left);
}, {passive: false});
window.addEventListener('resize', requestDraw);
document.getElementById('zin').onclick = () => setScale(scale * 2);
document.getElementById('zout').onclick = () => setScale(scale / 2);
document.getElementById('zfit').onclick = fit;

// ---- Details ----
function line(parent, key, value, cls) {
  const d = document.createElement('div');
  d.className = 'row' + (cls ? ' ' + cls : '');
  const k = document.createElement('span'); k.className = 'k'; k.textContent = key;
  const v = document.createElement('span'); v.textContent = value;
  d.append(k, v); parent.append(d);
}
function absTime(ns, exact) { return (BigInt(D.t0) + BigInt(exact !== undefined ? exact : ns)).toString(); }
function showDetails() {
  const f = focus();
  details.replaceChildren();
  details.dataset.selected = selected ? (selected.ann !== undefined ? 'a' + selected.ann : selected.part + ',' + selected.op) : '';
  if (!f) { details.innerHTML = '<i>Nothing selected.</i>'; return; }
  const h = document.createElement('h3');
  details.append(h);
  if (f.ann !== undefined) {
    const a = D.annotations[f.ann];
    const ex = a.exact || {};
    h.textContent = a.tag || 'annotation';
    line(details, 'description', a.desc);
    line(details, 'details', a.details);
    line(details, 'lane', laneNames.has(a.client) ? laneNames.get(a.client) : String(a.client));
    line(details, 'start', fmtTime(a.start) + '  (' + absTime(a.start, ex.start) + ' ns)');
    line(details, 'end', fmtTime(a.end) + '  (' + absTime(a.end, ex.end) + ' ns)');
    return;
  }
  const p = parts[f.part], o = p.ops[f.op], ex = o.exact || {};
  h.textContent = o[3];
  line(details, 'partition', p.name + ' (' + resultText(p) + ')');
  line(details, 'client', String(o[0]));
  line(details, 'outcome', D.outcomes[o[4]]);
  line(details, 'call', fmtTime(o[1]) + '  (' + absTime(o[1], ex[1]) + ' ns)');
  line(details, 'return', fmtTime(o[2]) + '  (' + absTime(o[2], ex[2]) + ' ns)');
  line(details, 'duration', fmtTime(o[2] - o[1]));
  const li = p.through[f.op];
  if (li >= 0) {
    const lin = p.lins[li], k = linPos(p, li)[f.op];
    const complete = p.result === 'Ok' && li === 0;
    line(details, 'linearized', '#' + (k + 1) + ' of ' + lin.ops.length +
         (complete ? ' (complete linearization)' : ' (longest partial linearization through it)'));
    line(details, 'state before', k > 0 ? lin.states[k - 1] : p.initial);
    line(details, 'state after', lin.states[k]);
  } else {
    line(details, 'linearized', 'in no partial linearization found');
  }
  if (p.unplaceableSet.has(f.op)) showWhy(p, f.op);
}
// Why an operation shows that its partition is not linearizable, as the check found it.
function showWhy(p, op) {
  if (p.how === 'never') {
    line(details, 'note', 'legal in no state this partition\u2019s operations can reach', 'bad');
    line(details, 'why', 'whatever their order, no sequence of the other operations leads to a state in which ' +
         'the model accepts it', 'bad why');
    return;
  }
  if (p.how === 'cycle') {
    // Each must come before the next, the last before the first.
    line(details, 'note', 'on a cycle of orders: no order of these operations exists', 'bad');
    const cycle = p.unplaceable, n = cycle.length;
    for (let k = 0; k < n && k < 20; ++k) {
      const a = p.ops[cycle[k]], b = p.ops[cycle[(k + 1) % n]];
      const why = a[2] < b[1] ? 'returned before the next was called' : 'comes first by the model\u2019s order facts';
      line(details, (k + 1) + '.', a[3] + '  \u2014 ' + why, cycle[k] === op ? 'bad' : '');
    }
    if (n > 20) line(details, '', '\u2026 and ' + (n - 20) + ' more on the cycle');
    return;
  }
  // The longest partial linearization is longest: had the model accepted this operation
  // after it (real time allowed it to come next), it would be one longer.
  const best = p.lins.length > 0 ? p.lins[0] : {ops: [], states: []};
  const k = best.ops.length;
  line(details, 'note', 'could not be placed after the longest partial linearization', 'bad');
  line(details, 'state reached', k > 0 ? best.states[k - 1] : p.initial, 'reached');
  line(details, 'after', k + ' of ' + p.ops.length + ' operations (the longest partial linearization, numbered)');
  line(details, 'why', 'real time lets it come next, but the model does not accept it in the state reached', 'bad why');
}

// ---- Bar: verdict, legend, partition list ----
// A page without a history (only the harness's notes) has no verdict to show.
const verdict = parts.length === 0 ? '' : parts.every(p => p.unchecked) ? 'Unchecked' :
                parts.some(p => p.result === 'Illegal') ? 'Illegal' :
                parts.some(p => p.result === 'Unknown') ? 'Unknown' : 'Ok';
const vEl = document.getElementById('verdict');
vEl.className = verdict;
vEl.textContent = {'': '', Illegal: 'not linearizable', Unknown: 'unknown (' + (D.limit || 'time') + ' limit)',
                   Ok: 'linearizable', Unchecked: 'not checked: the scenario failed first'}[verdict];
vEl.hidden = verdict === '';
vEl.dataset.verdict = verdict;
const counts = D.outcomes.map(() => 0);
for (const p of parts) for (const o of p.ops) counts[o[4]]++;
const legend = document.getElementById('legend');
D.outcomes.forEach((name, id) => {
  const l = document.createElement('label');
  const c = document.createElement('input'); c.type = 'checkbox'; c.checked = true; c.dataset.outcome = name;
  c.onchange = () => { if (c.checked) hidden.delete(id); else hidden.add(id); requestDraw(); };
  const s = document.createElement('span'); s.className = 'swatch'; s.style.background = PALETTE[id % PALETTE.length];
  l.append(c, s, document.createTextNode((name || '(none)') + ' ' + counts[id]));
  legend.append(l);
});
// One switch per annotation lane, in the order the lanes are drawn.
for (const r of rows) {
  if (r.kind !== 'ann' || r.cont) continue;
  const l = document.createElement('label');
  l.className = 'lane';
  const c = document.createElement('input'); c.type = 'checkbox'; c.checked = true; c.dataset.lane = r.label;
  c.onchange = () => { if (c.checked) lanesHidden.delete(r.lane); else lanesHidden.add(r.lane); requestDraw(); };
  const n = D.annotations.filter(a => a.client === r.lane).length;
  l.append(c, document.createTextNode(r.label + ' ' + n));
  legend.append(l);
}
const jump = document.getElementById('jump');
jump.parentElement.hidden = parts.length === 0;
parts.forEach((p, pi) => {
  const o = document.createElement('option'); o.value = pi; o.textContent = p.name + ' (' + resultText(p) + ')';
  jump.append(o);
});
jump.onchange = () => { scroll.scrollTop = parts[Number(jump.value)].headRow.y; };

status.textContent = total + ' operations in ' + parts.length + ' partitions' +
    (D.annotations.length ? ', ' + D.annotations.length + ' annotations' : '');
status.dataset.ops = String(total);
status.dataset.partitions = String(parts.length);
status.dataset.annotations = String(D.annotations.length);
status.dataset.moment = moment ? String(moment.t) : '';

fit();
draw();

// "#select=P,I": bring operation I of partition P into view and click it; "#select=a,I"
// does the same for annotation I.
function clickAt(r, start, end) {
  const w = Math.max(1, (end - start) * scale);
  const rect = scroll.getBoundingClientRect();
  const x = rect.left + GUTTER + start * scale - scroll.scrollLeft + Math.min(w / 2, 30);
  const y = rect.top + AXIS + r.y + r.h / 2 - scroll.scrollTop;
  scroll.dispatchEvent(new MouseEvent('click', {clientX: x, clientY: y, bubbles: true}));
  draw();
}
// Zooms so that [start, end] takes about a third of the view (an instant: a fixed span around
// it) and puts it in the middle, its row near the top: what comes just before and after it is
// in view too.
function bringIntoView(r, start, end) {
  const span = Math.max(end - start, 1);
  const want = (viewWidth() - GUTTER) / (3 * span);
  setScale(Math.min(maxScale(), Math.max(scale, want)));
  scroll.scrollTop = Math.max(0, r.y - 40);
  scroll.scrollLeft = Math.max(0, (start + end) / 2 * scale - (viewWidth() - GUTTER) / 2);
  draw();
}
const ma = /select=a,(\d+)/.exec(location.hash);
if (ma && Number(ma[1]) < D.annotations.length) {
  const ai = Number(ma[1]), a = D.annotations[ai];
  const r = rows.find(r => r.kind === 'ann' && r.items.includes(ai));
  bringIntoView(r, a.start, a.end);
  clickAt(r, a.start, a.end);
}
const m = /select=(\d+),(\d+)/.exec(location.hash);
// Without a selection asked for, a page that is not linearizable opens on the diagnosis: the
// first operation (by call) that could not be placed, in the first partition shown.
// The first of them is listed first (a cycle starts at the operation called first); there may
// be hundreds of thousands, too many to spread into a call.
if (!m && !ma && parts.length > 0 && parts[0].unplaceable.length > 0) {
  const i = parts[0].unplaceable[0];
  const r = rows.find(r => r.kind === 'lane' && r.part === 0 && r.items.includes(i));
  selected = {part: 0, op: i};
  bringIntoView(r, parts[0].ops[i][1], parts[0].ops[i][2]);
  showDetails();
  draw();
}
// Otherwise a page with a marked moment opens on it, with what came just before in view.
if (!m && !ma && moment && !(parts.length > 0 && parts[0].unplaceable.length > 0)) {
  const width = Math.max(span / 50, 1);
  bringIntoView(rows[0] || {y: 0}, Math.max(0, moment.t - width), moment.t + width / 4);
}
if (m) {
  const pi = Number(m[1]), i = Number(m[2]);
  const p = parts[pi];
  if (p && i < p.ops.length) {
    const r = rows.find(r => r.kind === 'lane' && r.part === pi && r.items.includes(i));
    bringIntoView(r, p.ops[i][1], p.ops[i][2]);
    clickAt(r, p.ops[i][1], p.ops[i][2]);
  }
}
status.dataset.drawn = String(drawnOps);
if (selected && selected.part !== undefined) {
  const o = parts[selected.part].ops[selected.op];
  details.dataset.selectedPx = String(Math.round((o[2] - o[1]) * scale));
}
status.dataset.loadMs = String(Math.round(performance.now()));  // since navigation start
status.dataset.ready = '1';
})();

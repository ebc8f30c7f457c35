// Time-series charts (uPlot, drawn on a canvas) and status timelines (coloured strips).
import uPlot from './vendor/uPlot.esm.js';
import { el, severityClass, fmtTime } from './dom.js';

// Thresholds the agent reports when no learned threshold exists yet: nothing ever reaches them.
const NEVER = 1e14;
const LINE_COLOURS = ['#1f6fb2', '#b25c1f', '#3a8f3a', '#7a3fb0', '#a83262', '#2a8c8c'];
const THRESHOLD_COLOURS = { minor: '#d4a017', major: '#e06c00', critical: '#c62828' };

const charts = new Set();
let pending = [];

// The samples of one performance array: the range markers ("m") only frame the range.
export function samples(points) {
  const out = [];
  if (!Array.isArray(points)) return out;
  for (const p of points) {
    if (!p || typeof p !== 'object' || 'm' in p) continue;
    const x = Number(p.x);
    const y = Number(p.y);
    if (Number.isFinite(x) && Number.isFinite(y)) out.push({ x, y, s: p.s });
  }
  return out;
}

export function usableThresholds(t) {
  if (!t || typeof t !== 'object') return null;
  const out = {};
  for (const k of ['minor', 'major', 'critical']) {
    const v = Number(t[k]);
    if (Number.isFinite(v) && v < NEVER) out[k] = v;
  }
  return Object.keys(out).length ? out : null;
}

// series: [{label, points:[{x,y}]}]; range: [startMs, endMs].
export function lineChart({ title, unit, series, range, thresholds, height = 180 }) {
  const box = el('div', { class: 'chart' });
  const head = el('div', { class: 'chart-head' }, el('h3', { text: title || '' }));
  box.append(head);
  const plotBox = el('div', { class: 'plot' });
  box.append(plotBox);
  const xs = new Set();
  for (const s of series) for (const p of s.points) xs.add(p.x);
  const xsSorted = [...xs].sort((a, b) => a - b);
  const index = new Map(xsSorted.map((x, i) => [x, i]));
  const data = [xsSorted.map((x) => x / 1000)];
  for (const s of series) {
    const ys = new Array(xsSorted.length).fill(null);
    for (const p of s.points) ys[index.get(p.x)] = p.y;
    data.push(ys);
  }
  const th = usableThresholds(thresholds);
  const count = series.reduce((n, s) => n + s.points.length, 0);
  box.dataset.samples = String(count);
  if (series.length === 1 && count) {
    const last = series[0].points[series[0].points.length - 1];
    head.append(el('span', { class: 'latest', title: fmtTime(last.x), text: +last.y.toFixed(3) + (unit ? ' ' + unit : '') }));
  }
  if (th) {
    const legend = el('span', { class: 'thresholds' });
    for (const [k, v] of Object.entries(th)) legend.append(el('span', { class: 'th-' + k, text: k + ' ' + v }));
    head.append(legend);
  } else if (thresholds && typeof thresholds === 'object') {
    head.append(el('span', { class: 'thresholds', text: 'no learned threshold yet' }));
  }
  if (count === 0) {
    plotBox.append(el('p', { class: 'empty', text: 'No samples in this range.' }));
    return box;
  }
  const opts = {
    width: 600,
    height,
    // One series: its value is in the head already; several: the legend names them.
    legend: { show: series.length > 1 },
    scales: {
      x: { time: true, range: () => [range[0] / 1000, range[1] / 1000] },
      y: {
        range: (u, min, max) => {
          let lo = Math.min(0, min ?? 0);
          let hi = Math.max(max ?? 1, 0);
          if (th) for (const v of Object.values(th)) hi = Math.max(hi, v);
          if (hi === lo) hi = lo + 1;
          return [lo, hi + (hi - lo) * 0.05];
        },
      },
    },
    axes: [{}, { size: 60, values: (u, vals) => vals.map((v) => v + (unit ? ' ' + unit : '')) }],
    series: [
      {},
      ...series.map((s, i) => ({
        label: s.label,
        stroke: LINE_COLOURS[i % LINE_COLOURS.length],
        width: 1.5,
        spanGaps: true,
        points: { show: s.points.length < 60 },
        value: (u, v) => (v == null ? '—' : +v.toFixed(3) + (unit ? ' ' + unit : '')),
      })),
    ],
    hooks: {
      draw: [
        (u) => {
          if (!th) return;
          const ctx = u.ctx;
          ctx.save();
          ctx.lineWidth = 1.5 * devicePixelRatio;
          ctx.setLineDash([6 * devicePixelRatio, 4 * devicePixelRatio]);
          for (const [k, v] of Object.entries(th)) {
            const y = Math.round(u.valToPos(v, 'y', true));
            ctx.strokeStyle = THRESHOLD_COLOURS[k];
            ctx.beginPath();
            ctx.moveTo(u.bbox.left, y);
            ctx.lineTo(u.bbox.left + u.bbox.width, y);
            ctx.stroke();
          }
          ctx.restore();
        },
      ],
    },
  };
  // Drawn once it is in the page (drawPending), so the width follows the card.
  pending.push({ box: plotBox, draw: () => {
    const width = Math.max(240, plotBox.clientWidth || 600);
    const u = new uPlot({ ...opts, width }, data, plotBox);
    u.__box = plotBox;
    charts.add(u);
  } });
  return box;
}

// Segments [[start, end, status], ...] over [A, B] as a strip of coloured blocks.
export function timelineStrip(label, segments, range) {
  const strip = el('div', { class: 'strip', role: 'img', 'aria-label': label + ' status timeline' });
  const span = Math.max(1, range[1] - range[0]);
  let last = 'UNKNOWN';
  if (Array.isArray(segments)) {
    for (const seg of segments) {
      if (!Array.isArray(seg) || seg.length < 3) continue;
      const [s, e, v] = seg;
      const w = Math.max(0, Number(e) - Number(s));
      if (!w) continue;
      const block = el('span', { class: 'seg ' + severityClass(v), title: v + ': ' + fmtTime(s) + ' – ' + fmtTime(e) });
      block.style.flexGrow = String(w / span);
      strip.append(block);
      if (v !== 'UNKNOWN') last = v;
    }
  }
  strip.dataset.last = last;
  return el('div', { class: 'timeline' }, el('span', { class: 'tl-label', text: label }), strip);
}

// The status of the latest stored period in a clipped timeline; UNKNOWN when the range has none.
export function lastStatus(segments) {
  let last = 'UNKNOWN';
  if (Array.isArray(segments)) for (const seg of segments) if (Array.isArray(seg) && seg[2] !== 'UNKNOWN') last = String(seg[2]);
  return last;
}

// Draws the charts built since the last call whose box is now in the page (a page that was
// replaced before it was shown leaves its charts undrawn).
export function drawPending() {
  const todo = pending;
  pending = [];
  for (const { box, draw } of todo) if (box.isConnected) draw();
}

export function destroyCharts() {
  for (const u of charts) u.destroy();
  charts.clear();
}

let resizeTimer = 0;
window.addEventListener('resize', () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => {
    for (const u of charts) {
      const w = Math.max(240, u.__box.clientWidth || 600);
      if (w !== u.width) u.setSize({ width: w, height: u.height });
    }
  }, 150);
});

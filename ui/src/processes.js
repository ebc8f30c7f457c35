// Processes page: every process of the last collector run with its current status per metric,
// and one process's five histories with their thresholds and status timelines.
import { getJson, seg, settleEach } from './api.js';
import { el, section, badge, fmtTime, fmtNumber, fmtBytes, notice, worst } from './dom.js';
import { lineChart, timelineStrip, samples, lastStatus } from './charts.js';

const METRICS = [
  // key, label, unit, report suffix
  ['cpu', 'CPU', '%', 'Cpu'],
  ['mem', 'Memory', 'MB', 'Mem'],
  ['swap', 'Swap', 'MB', 'Swap'],
  ['iostatRead', 'I/O read', '', 'IostatRead'],
  ['iostatWrite', 'I/O write', '', 'IostatWrite'],
];

// Report requests in flight at once on the processes page: the browser and the agent stay free
// for the other requests of the page, however many processes are watched.
const REPORTS_AT_ONCE = 4;

function report(name, range) {
  return getJson(`/process/reportGraph/${seg(name)}/${range[0]}/${range[1]}`);
}

export async function processesPage({ range }) {
  const page = el('div', { class: 'page processes' }, el('h1', { text: 'Processes' }));
  const out = await getJson('/api/collectorOutput/processes');
  if (!out) {
    page.append(notice('No collector run has been ingested since the agent started.'));
    return page;
  }
  // The latest status needs only the recent end of each timeline: a long range would fetch days of
  // samples per process for nothing.
  const recent = [Math.max(range[0], range[1] - 86400000), range[1]];
  page.append(el('p', { class: 'meta', text: 'Last collector run: ' + fmtTime(out.CollectTime) + '. Status per metric: the latest evaluation in the selected range (at most the last 24 h).' }));
  const procs = Array.isArray(out.ProcessMetrics) ? out.ProcessMetrics.filter((p) => p && typeof p.Name === 'string') : [];
  if (!procs.length) {
    page.append(notice('The last collector run reported no watched process.'));
    return page;
  }
  // The status timelines of each present process (missing ones leave no record in the agent); a
  // report that fails shows its error in its own row.
  const reports = await settleEach(procs, REPORTS_AT_ONCE, (p) => (p.PID < 0 ? null : report(p.Name, recent)));
  const rows = procs.map((p, i) => {
    const missing = typeof p.PID === 'number' && p.PID < 0;
    const { value: r, error } = reports[i];
    const statuses = METRICS.map(([, , , sfx]) => (r ? lastStatus(r['timeline' + sfx]) : 'UNKNOWN'));
    const cells = error
      ? [el('td', { class: 'row-error', colspan: METRICS.length, text: error.message || String(error) })]
      : statuses.map((s, k) => el('td', { 'data-metric': METRICS[k][0] }, missing ? el('span', { class: 'muted', text: '—' }) : badge(s)));
    const row = el('tr', { class: missing ? 'missing' : '', 'data-process': p.Name },
      el('td', { class: 'name' },
        missing ? el('span', { text: p.Name }) : el('a', { href: '#/process/' + seg(p.Name), text: p.Name }),
        missing ? el('span', { class: 'badge sev-critical', text: 'missing' }) : null),
      el('td', { class: 'num', text: missing ? '—' : String(p.PID) }),
      ...cells,
      el('td', null, badge(p.ThresholdExceeded || 'UNKNOWN')),
      el('td', { class: 'cause', text: p.RootCause || '' }),
    );
    row.dataset.worst = error ? 'ERROR' : missing ? 'CRITICAL' : worst(statuses);
    return row;
  });
  page.append(
    section('Watched processes',
      el('div', { class: 'scroll' },
        el('table', { class: 'table' },
          el('thead', null, el('tr', null,
            el('th', { text: 'Process' }), el('th', { text: 'PID' }),
            ...METRICS.map(([, label]) => el('th', { text: label })),
            el('th', { text: 'Collector' }), el('th', { text: 'Root cause' }))),
          el('tbody', null, rows)))),
  );
  return page;
}

export async function processPage({ range, arg }) {
  const name = arg;
  const page = el('div', { class: 'page process' });
  page.append(el('p', { class: 'back' }, el('a', { href: '#/processes', text: '← all processes' })));
  page.append(el('h1', null, 'Process ', el('span', { class: 'sub', text: name })));
  const [r, out] = await Promise.all([report(name, range), getJson('/api/collectorOutput/processes')]);
  const rec = out && Array.isArray(out.ProcessMetrics) ? out.ProcessMetrics.find((p) => p && p.Name === name) : null;
  if (rec) {
    page.append(el('p', { class: 'meta' },
      'PID ', String(rec.PID), ' · CPU ', fmtNumber(rec.CPUPercent), ' % · RSS ', fmtBytes(rec.MemInfo?.rss),
      ' · compiler ', String(rec.Compiler ?? '—'), ' · collector ', badge(rec.ThresholdExceeded || 'UNKNOWN'),
      rec.RootCause ? ' ' + rec.RootCause : ''));
  }
  if (!r) {
    page.append(notice('The agent has no report for this process.'));
    return page;
  }
  const grid = el('div', { class: 'grid' });
  for (const [key, label, unit, sfx] of METRICS) {
    const card = section(label);
    card.dataset.metric = key;
    card.querySelector('h2').append(' ', badge(lastStatus(r['timeline' + sfx])));
    card.append(
      lineChart({ title: '', unit, series: [{ label, points: samples(r['hist' + sfx]) }], range, thresholds: r['thresh' + sfx] }),
      timelineStrip('status', r['timeline' + sfx], range),
    );
    grid.append(card);
  }
  page.append(grid);
  return page;
}

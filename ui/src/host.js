// Host page: the collector's host metrics with their thresholds and status timelines, the
// filesystems, and the agent's own minute samples of this host.
import { getJson, SessionExpired } from './api.js';
import { el, section, badge, fmtTime, fmtNumber, notice } from './dom.js';
import { lineChart, timelineStrip, samples, lastStatus } from './charts.js';

export async function hostPage({ range }) {
  const [a, b] = range;
  // The host report answers 204 until the first host evaluation is stored; a failure of its own
  // is shown in its place, under the rest of the page.
  const [report, self, last] = await Promise.all([
    getJson(`/api/dashboard/hostReport/${a}/${b}`).catch((e) => {
      if (e instanceof SessionExpired) throw e;
      return e instanceof Error ? e : new Error(String(e));
    }),
    getJson(`/api/reportSysMetricsGraph/${a}/${b}`),
    getJson('/api/collectorOutput/processes'),
  ]);
  const page = el('div', { class: 'page host' });
  const title = el('h1', { text: 'Host' });
  if (last && typeof last.Hostname === 'string' && last.Hostname) title.append(' ', el('span', { class: 'sub', text: last.Hostname }));
  page.append(title);
  if (last) page.append(el('p', { class: 'meta', text: 'Last collector run: ' + fmtTime(last.CollectTime) }));

  if (report instanceof Error) {
    page.append(notice(report.message, 'error'));
  } else if (!report) {
    page.append(notice('No host evaluation stored yet: the charts appear after the first collector run.'));
  } else {
    const metrics = [
      ['CPU', '%', 'histCpu', 'threshCpu', 'timelineCpu'],
      ['Memory', '%', 'histMem', 'threshMem', 'timelineMem'],
      ['Load average (5 min)', '', 'histLoadAvg5min', 'threshLoadAvg5min', 'timelineLoadAvg5min'],
    ];
    const grid = el('div', { class: 'grid' });
    for (const [label, unit, hist, thresh, timeline] of metrics) {
      const card = section(label);
      card.querySelector('h2').append(' ', badge(lastStatus(report[timeline])));
      card.append(
        lineChart({ title: '', unit, series: [{ label, points: samples(report[hist]) }], range, thresholds: report[thresh] }),
        timelineStrip('status', report[timeline], range),
      );
      card.dataset.metric = hist;
      grid.append(card);
    }
    page.append(grid);
    page.append(filesystems(report, range));
  }

  const selfCard = section('This host, sampled by the agent every minute');
  if (self) {
    // These series frame the range with plain points at its two ends; only samples are drawn.
    const inside = (points) => samples(points).filter((p) => p.x !== a && p.x !== b);
    selfCard.append(
      lineChart({
        title: 'CPU and memory used',
        unit: '%',
        series: [
          { label: 'CPU', points: inside(self.cpu) },
          { label: 'Memory', points: inside(self.mem) },
        ],
        range,
      }),
    );
  }
  page.append(selfCard);
  return page;
}

function filesystems(report, range) {
  const card = section('Filesystems');
  const hist = Array.isArray(report.histFs) ? report.histFs : [];
  const timelines = new Map();
  if (Array.isArray(report.timelineFs)) for (const t of report.timelineFs) if (t && typeof t.fs === 'string') timelines.set(t.fs, t.timeline);
  const series = [];
  const rows = [];
  for (const entry of hist) {
    if (!entry || typeof entry !== 'object') continue;
    for (const [mount, points] of Object.entries(entry)) {
      const pts = samples(points);
      series.push({ label: mount, points: pts });
      const lastPoint = pts[pts.length - 1];
      const status = timelines.has(mount) ? lastStatus(timelines.get(mount)) : lastPoint?.s || 'UNKNOWN';
      rows.push(
        el('tr', null,
          el('td', { class: 'name', text: mount }),
          el('td', { class: 'num', text: lastPoint ? fmtNumber(lastPoint.y) + ' %' : '—' }),
          el('td', null, badge(status)),
          el('td', { class: 'wide' }, timelineStrip(mount, timelines.get(mount), range)),
        ),
      );
    }
  }
  if (!rows.length) {
    card.append(notice('No monitored filesystem in this range.'));
    return card;
  }
  card.append(lineChart({ title: 'Used space', unit: '%', series, range, thresholds: report.threshFS }));
  card.append(
    el('table', { class: 'table' },
      el('thead', null, el('tr', null, el('th', { text: 'Mount point' }), el('th', { text: 'Used' }), el('th', { text: 'Status' }), el('th', { text: 'Timeline' }))),
      el('tbody', null, rows),
    ),
  );
  return card;
}

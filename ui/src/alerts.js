// Alerts page: the alerts file of the last ingested collector run.
import { getJson } from './api.js';
import { el, section, badge, fmtTime, notice } from './dom.js';

function text(v) {
  return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v);
}

export async function alertsPage() {
  const page = el('div', { class: 'page alerts' }, el('h1', { text: 'Alerts' }));
  const doc = await getJson('/api/collectorOutput/alerts');
  if (!doc) {
    page.append(notice('No alerts file has been ingested since the agent started.'));
    return page;
  }
  page.append(el('p', { class: 'meta', text: 'Collector run: ' + fmtTime(doc.collect_time) + (doc.hostname ? ' on ' + text(doc.hostname) : '') }));
  const sum = Array.isArray(doc.summary) ? doc.summary[0] || {} : {};
  page.append(
    el('div', { class: 'grid two' },
      section('Host', el('p', null, badge(sum.host_severity || 'OK')), el('p', { class: 'cause', text: text(sum.host_root_cause) || 'Nothing to report.' })),
      section('Processes', el('p', null, badge(sum.process_severity || 'OK')), el('p', { class: 'cause', text: text(sum.process_root_cause) || 'Nothing to report.' })),
    ),
  );
  const host = Array.isArray(doc.alerts?.host_alerts) ? doc.alerts.host_alerts : [];
  const proc = Array.isArray(doc.alerts?.process_alerts) ? doc.alerts.process_alerts : [];
  page.append(section('Host alerts (' + host.length + ')', host.length
    ? el('table', { class: 'table' }, el('tbody', null, host.map((a) => el('tr', null, el('td', { class: 'sev' }, badge(text(a?.severity))), el('td', { class: 'cause', text: text(a?.message) })))))
    : notice('None.')));
  page.append(section('Process alerts (' + proc.length + ')', proc.length
    ? el('table', { class: 'table' }, el('tbody', null, proc.map((a) => el('tr', null, el('td', { class: 'sev' }, badge(text(a?.severity))), el('td', { class: 'name', text: text(a?.process) }), el('td', { class: 'cause', text: text(a?.message) })))))
    : notice('None.')));
  return page;
}

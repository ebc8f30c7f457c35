// Connections page: the last run's connection graph (Cytoscape), and the same nodes and
// connections as tables.
import cytoscape from './vendor/cytoscape.esm.min.mjs';
import { getJson } from './api.js';
import { el, section, badge, fmtTime, fmtNumber, notice } from './dom.js';

const STATUS_COLOURS = { OK: '#3a8f3a', MINOR: '#d4a017', MAJOR: '#e06c00', CRITICAL: '#c62828' };
// The graph on the page, its box and the card around it: a refresh of the page moves the card into
// the new page and updates the graph in place, so the zoom and the pan the user chose stay. (The
// box itself never leaves its card: the graph library destroys itself when its box is taken out
// of its parent.)
let current = null;

function text(v) {
  return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v);
}

// Cytoscape refuses duplicate ids and edges to unknown nodes; the collector may write both (one
// edge per connection, and no node for a process it dropped), so ids are made unique here and
// missing endpoints get a plain node.
export function graphElements(data) {
  const nodes = [];
  const seen = new Set();
  for (const n of Array.isArray(data?.nodes) ? data.nodes : []) {
    const d = n?.data;
    if (!d || typeof d.id !== 'string' || seen.has(d.id)) continue;
    seen.add(d.id);
    const tags = Array.isArray(d.tags) ? d.tags.map(text) : [];
    let label = text(d.name) || d.id;
    if (d.port) label += ' :' + text(d.port);
    if (tags.length) label += '\n[' + tags.join(', ') + ']';
    nodes.push({ data: { id: d.id, label, status: text(d.status), colour: STATUS_COLOURS[d.status] || '#7d8a99', watched: tags.length ? 1 : 0 } });
  }
  const edges = [];
  const seenEdges = new Map();
  for (const e of Array.isArray(data?.edges) ? data.edges : []) {
    const d = e?.data;
    if (!d || typeof d.source !== 'string' || typeof d.target !== 'string') continue;
    for (const end of [d.source, d.target]) {
      if (!seen.has(end)) {
        seen.add(end);
        nodes.push({ data: { id: end, label: end, status: '', colour: '#b0b8c2', watched: 0 } });
      }
    }
    const usage = Number(d.usage) || 0;
    // The same pair of ends keeps its id from one run to the next.
    const pair = d.source + ' > ' + d.target;
    const n = seenEdges.get(pair) || 0;
    seenEdges.set(pair, n + 1);
    edges.push({ data: { id: pair + ' #' + n, source: d.source, target: d.target, usage, label: fmtNumber(usage, 1) + ' kbit/s', width: 1 + Math.min(8, Math.log10(1 + usage) * 2) } });
  }
  return { nodes, edges };
}

const GRAPH_STYLE = [
  { selector: 'node', style: { label: 'data(label)', 'background-color': 'data(colour)', 'font-size': 11, 'text-wrap': 'wrap', 'text-valign': 'bottom', 'text-margin-y': 4, 'text-max-width': 180, color: '#1d2733', 'text-background-color': '#fbfcfd', 'text-background-opacity': 0.85, width: 22, height: 22 } },
  { selector: 'node[watched > 0]', style: { 'border-width': 3, 'border-color': '#1f4e79' } },
  { selector: 'edge', style: { width: 'data(width)', 'line-color': '#8fa3b8', 'target-arrow-color': '#8fa3b8', 'target-arrow-shape': 'triangle', 'curve-style': 'bezier', label: 'data(label)', 'font-size': 9, color: '#44546a', 'text-rotation': 'autorotate', 'text-background-color': '#fff', 'text-background-opacity': 0.8 } },
];

function layoutOf(count, fit) {
  return count > 60
    ? { name: 'concentric', animate: false, fit, padding: 30 }
    : { name: 'cose', animate: false, fit, padding: 40, idealEdgeLength: () => 140, nodeRepulsion: () => 900000, componentSpacing: 160, randomize: false };
}

function noteViewport(cy, box) {
  box.dataset.zoom = String(cy.zoom());
  const { x, y } = cy.pan();
  box.dataset.pan = x + ',' + y;
}

function noteDrawn(cy, box) {
  box.dataset.drawn = String(cy.nodes().length) + '/' + String(cy.edges().length);
}

function createGraph(box, nodes, edges) {
  const cy = cytoscape({
    container: box,
    elements: [...nodes, ...edges],
    // A small graph fitted to the box would otherwise be blown up to unreadable labels.
    minZoom: 0.2,
    maxZoom: 1.2,
    style: GRAPH_STYLE,
    layout: layoutOf(nodes.length, true),
  });
  cy.on('viewport', () => noteViewport(cy, box));
  noteViewport(cy, box);
  noteDrawn(cy, box);
  return cy;
}

// The new run's elements into the graph on the page: gone ones removed, kept ones given their new
// data, new ones added. Only when nodes were added are they laid out, starting from where the
// others are and without fitting, so the viewport stays as the user left it.
function updateGraph(cy, box, nodes, edges) {
  const wanted = new Map([...nodes, ...edges].map((e) => [e.data.id, e.data]));
  const added = [];
  cy.batch(() => {
    cy.elements().forEach((e) => {
      const d = wanted.get(e.id());
      // An edge's id names its two ends, so a kept id is a kept pair.
      if (!e.removed() && !(d && e.isNode() === !('source' in d))) cy.remove(e);
    });
    for (const x of [...nodes, ...edges]) {
      const e = cy.getElementById(x.data.id);
      if (e.nonempty()) e.data(x.data);
      else if ('source' in x.data) cy.add({ group: 'edges', data: x.data });
      else added.push(cy.add({ group: 'nodes', data: x.data }));
    }
    // A new node starts beside a neighbour that was there already (or amid the others), so the
    // layout below only settles it.
    const extent = cy.nodes().boundingBox();
    for (const n of added) {
      const old = n.neighborhood('node').filter((m) => !added.includes(m));
      const at = old.nonempty() ? old.first().position() : { x: (extent.x1 + extent.x2) / 2, y: (extent.y1 + extent.y2) / 2 };
      n.position({ x: at.x + 40, y: at.y + 40 });
    }
  });
  noteDrawn(cy, box);
  // The card is put back into the page after this returns; sizes are read once it is there.
  requestAnimationFrame(() => {
    if (!box.isConnected || cy.destroyed()) return;
    cy.resize();
    if (added.length) cy.layout(layoutOf(nodes.length, false)).run();
  });
}

// Called with each new page content before it is shown (null when the page is emptied): the graph
// lives on only if that content holds its box, and is destroyed otherwise.
export function keepGraphIn(content) {
  if (current && !(content && content.contains(current.box))) {
    current.cy.destroy();
    current = null;
  }
}

export async function connectionsPage() {
  const page = el('div', { class: 'page connections' }, el('h1', { text: 'Connections' }));
  const out = await getJson('/api/collectorOutput/connections');
  if (!out) {
    page.append(notice('No collector run has been ingested since the agent started.'));
    return page;
  }
  page.append(el('p', { class: 'meta', text: 'Last collector run: ' + fmtTime(out.CollectTime) + (out.Hostname ? ' on ' + out.Hostname : '') }));
  if (Array.isArray(out.omitted) && out.omitted.length) page.append(notice('Too large to keep: ' + out.omitted.join(', '), 'error'));
  const { nodes, edges } = graphElements(out.CytoscapeData);
  const reuse = current && nodes.length ? current : null;
  let box, graphCard;
  if (reuse) {
    ({ box, card: graphCard } = reuse);
  } else {
    box = el('div', { id: 'graph', class: 'graph', role: 'img', 'aria-label': 'connection graph' });
    graphCard = section('Connection graph', box);
    graphCard.append(el('p', { class: 'legend' },
      ...Object.entries(STATUS_COLOURS).map(([s]) => badge(s)), ' node colour: the process status; edge width and label: bandwidth; [tags]: watched process or port'));
  }
  box.dataset.nodes = String(nodes.length);
  box.dataset.edges = String(edges.length);
  page.append(graphCard);
  if (reuse) {
    updateGraph(reuse.cy, box, nodes, edges);
  } else if (nodes.length) {
    // Laid out once the box is in the page and has its size.
    requestAnimationFrame(() => {
      if (!box.isConnected || current) return;
      current = { cy: createGraph(box, nodes, edges), box, card: graphCard };
    });
  } else {
    box.append(notice('The last run found no connection and no watched process.'));
  }

  const nodeRows = (Array.isArray(out.CytoscapeData?.nodes) ? out.CytoscapeData.nodes : []).map((n) => {
    const d = n?.data || {};
    return el('tr', { 'data-node': text(d.id) },
      el('td', { class: 'name', text: text(d.name) }), el('td', { text: text(d.id) }), el('td', { text: text(d.port) }),
      el('td', { text: Array.isArray(d.tags) ? d.tags.map(text).join(', ') : '' }), el('td', { text: text(d.compiler) }),
      el('td', null, d.status ? badge(d.status) : ''));
  });
  page.append(section('Nodes', el('div', { class: 'scroll' }, el('table', { class: 'table nodes' },
    el('thead', null, el('tr', null, ...['Name', 'Id', 'Port', 'Tags', 'Compiler', 'Status'].map((h) => el('th', { text: h })))),
    el('tbody', null, nodeRows)))));

  const edgeRows = (Array.isArray(out.CytoscapeData?.edges) ? out.CytoscapeData.edges : []).map((e) => {
    const d = e?.data || {};
    return el('tr', { 'data-edge': text(d.id) },
      el('td', { text: text(d.source) }), el('td', { text: text(d.target) }), el('td', { class: 'num', text: fmtNumber(Number(d.usage), 2) }));
  });
  page.append(section('Edges', el('div', { class: 'scroll' }, el('table', { class: 'table edges' },
    el('thead', null, el('tr', null, el('th', { text: 'Source' }), el('th', { text: 'Target' }), el('th', { text: 'kbit/s' }))),
    el('tbody', null, edgeRows)))));

  const conns = Array.isArray(out.NetworkMetrics) ? out.NetworkMetrics : [];
  const connRows = conns.map((c) => {
    const k = c?.Connection || {};
    const addr = (a) => (a && typeof a === 'object' ? text(a.ip) + ':' + text(a.port) : '');
    return el('tr', null,
      el('td', { class: 'name', text: text(c?.Process) }), el('td', { text: text(k.pid) }), el('td', { text: addr(k.localaddr) }),
      el('td', { text: addr(k.remoteaddr) }), el('td', { text: c?.IsIncoming ? 'in' : 'out' }), el('td', { text: text(c?.Status) }),
      el('td', { class: 'num', text: fmtNumber(Number(c?.Bandwidth), 2) }));
  });
  page.append(section('Connections (' + conns.length + ')', conns.length ? el('div', { class: 'scroll' }, el('table', { class: 'table conns' },
    el('thead', null, el('tr', null, ...['Process', 'PID', 'Local', 'Remote', 'Direction', 'State', 'kbit/s'].map((h) => el('th', { text: h })))),
    el('tbody', null, connRows))) : notice('No connection was kept in the last run.')));
  return page;
}

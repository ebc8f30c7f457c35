// Building the page. Every text that comes from the host (process names, mount points, host
// names, messages) goes in through text nodes and attributes set one by one, never as markup.
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'text') node.textContent = String(v);
      else if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, String(v));
    }
  }
  append(node, children);
  return node;
}

export function append(node, children) {
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

const RANK = { OK: 0, UNKNOWN: -1, MINOR: 1, MAJOR: 2, CRITICAL: 3, CONFIG: 4, EXCEPTION: 4, TIMEOUT: 4, ERROR: 4 };

export function severityClass(status) {
  const s = String(status || 'UNKNOWN').toUpperCase();
  if (!(s in RANK)) return 'sev-unknown';
  if (RANK[s] >= 4) return 'sev-error';
  return 'sev-' + s.toLowerCase();
}

export function worst(statuses) {
  let out = 'UNKNOWN';
  for (const s of statuses) if ((RANK[s] ?? -1) > (RANK[out] ?? -1)) out = s;
  return out;
}

export function badge(status, label) {
  return el('span', { class: 'badge ' + severityClass(status), text: label ?? status ?? 'UNKNOWN' });
}

export function fmtTime(ms) {
  if (!ms) return '—';
  const d = new Date(ms);
  return d.toLocaleString(undefined, { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

export function fmtNumber(v, digits = 2) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '—';
  return v.toLocaleString(undefined, { maximumFractionDigits: digits });
}

export function fmtBytes(v) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '—';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (Math.abs(v) >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return v.toFixed(i ? 1 : 0) + ' ' + units[i];
}

export function section(title, ...children) {
  return el('section', { class: 'card' }, el('h2', { text: title }), ...children);
}

export function notice(text, cls = 'notice') {
  return el('p', { class: cls, text });
}

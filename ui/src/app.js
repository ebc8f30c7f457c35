// The dashboard's shell: login, navigation between the pages (by the address's fragment), the
// range picker, the refresh every minute, and the way back to the login page when the token ends.
import * as api from './api.js';
import { el, clear, notice } from './dom.js';
import { destroyCharts, drawPending } from './charts.js';
import { hostPage } from './host.js';
import { processesPage, processPage } from './processes.js';
import { connectionsPage, keepGraphIn } from './connections.js';
import { alertsPage } from './alerts.js';

const REFRESH_MS = 60000;
const main = document.getElementById('main');
const top = document.getElementById('top');
const loginBox = document.getElementById('login');
const loginForm = document.getElementById('login-form');
const loginError = document.getElementById('login-error');
const rangeSelect = document.getElementById('range');
let refreshTimer = 0;
let generation = 0;

function range() {
  const span = Number(rangeSelect.value) || 3600000;
  const end = Date.now();
  return [end - span, end];
}

const PAGES = { host: hostPage, processes: processesPage, process: processPage, connections: connectionsPage, alerts: alertsPage };

// The page and its argument named by the address's fragment; 'notfound' for a page that does not
// exist, a process page without a name, or an argument that is not valid percent-encoding
// ("#/process/%").
function route() {
  const hash = location.hash.replace(/^#\/?/, '');
  const [name, ...rest] = hash.split('/');
  const page = name || 'host';
  let arg = '';
  try {
    arg = rest.length ? decodeURIComponent(rest.join('/')) : '';
  } catch (e) {
    return { page: 'notfound', arg: '' };
  }
  if (!Object.hasOwn(PAGES, page) || (page === 'process' && !arg)) return { page: 'notfound', arg: '' };
  return { page, arg };
}

async function notFoundPage() {
  return el('div', { class: 'page notfound' },
    el('h1', { text: 'No such page' }),
    notice('There is no page at this address.'),
    el('p', null, el('a', { href: '#/host', text: 'Go to the host page' })));
}

function showLogin(message) {
  clearInterval(refreshTimer);
  destroyCharts();
  keepGraphIn(null);
  clear(main);
  top.hidden = true;
  main.hidden = true;
  loginBox.hidden = false;
  loginError.hidden = !message;
  loginError.textContent = message || '';
  document.getElementById(document.getElementById('username').value ? 'password' : 'username').focus();
}

async function render() {
  if (!api.signedIn()) return showLogin('');
  loginBox.hidden = true;
  top.hidden = false;
  main.hidden = false;
  document.getElementById('who').textContent = api.userName();
  const { page, arg } = route();
  for (const a of document.querySelectorAll('nav a')) {
    const on = a.dataset.page === page || (page === 'process' && a.dataset.page === 'processes');
    if (on) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  const mine = ++generation;
  const build = PAGES[page] || notFoundPage;
  main.setAttribute('aria-busy', 'true');
  let content;
  try {
    content = await build({ range: range(), arg });
  } catch (e) {
    if (e instanceof api.SessionExpired) return showLogin('Your session has ended; please log in again.');
    content = notice(e.message || String(e), 'error');
  }
  if (mine !== generation) return; // a newer render started meanwhile
  destroyCharts();
  keepGraphIn(content);
  clear(main).append(content);
  drawPending();
  main.setAttribute('aria-busy', 'false');
  main.dataset.page = page;
  main.dataset.rendered = String(Date.now());
}

function schedule() {
  clearInterval(refreshTimer);
  refreshTimer = setInterval(() => {
    if (!document.hidden) render();
  }, REFRESH_MS);
}

loginForm.addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const button = loginForm.querySelector('button');
  button.disabled = true;
  try {
    await api.login(document.getElementById('username').value, document.getElementById('password').value);
    document.getElementById('password').value = '';
    loginError.hidden = true;
    if (!location.hash) location.hash = '#/host';
    await render();
    schedule();
  } catch (e) {
    loginError.textContent = e.message;
    loginError.hidden = false;
  } finally {
    button.disabled = false;
  }
});

document.getElementById('logout').addEventListener('click', () => {
  api.logout();
  showLogin('');
});

const savedRange = sessionStorage.getItem('ardentis.range');
if (savedRange) rangeSelect.value = savedRange;
rangeSelect.addEventListener('change', () => {
  sessionStorage.setItem('ardentis.range', rangeSelect.value);
  render();
});
window.addEventListener('hashchange', () => render());

render().then(() => {
  if (api.signedIn()) schedule();
});

// Talking to the agent. The token lives in sessionStorage only (gone with the tab) and travels in
// the Authorization header; no request carries or accepts cookies, so the agent's "jwt" cookie is
// never stored by the browser and logging out here is complete.
const TOKEN = 'ardentis.token';
const USER = 'ardentis.user';

export class SessionExpired extends Error {}

export function signedIn() {
  return sessionStorage.getItem(TOKEN) !== null;
}

export function userName() {
  return sessionStorage.getItem(USER) || '';
}

export function logout() {
  sessionStorage.removeItem(TOKEN);
  sessionStorage.removeItem(USER);
}

export async function login(username, password) {
  let r;
  try {
    r = await fetch('/login', {
      method: 'POST',
      credentials: 'omit',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username, password }),
    });
  } catch (e) {
    throw new Error('The agent cannot be reached.');
  }
  let body = {};
  try {
    body = await r.json();
  } catch (e) {
    body = {};
  }
  if (r.status !== 200 || typeof body.token !== 'string') {
    throw new Error(typeof body.message === 'string' ? body.message : 'Login failed (HTTP ' + r.status + ')');
  }
  sessionStorage.setItem(TOKEN, body.token);
  sessionStorage.setItem(USER, username);
}

// GET a guarded route; the answer's text, or null for 204 (nothing to show yet). A refused token
// ends the session: the caller shows the login page.
export async function getText(path) {
  const token = sessionStorage.getItem(TOKEN);
  if (token === null) throw new SessionExpired();
  let r;
  try {
    r = await fetch(path, {
      credentials: 'omit',
      cache: 'no-store',
      headers: { Authorization: 'Bearer ' + token },
    });
  } catch (e) {
    throw new Error('The agent cannot be reached.');
  }
  if (r.status === 401) {
    logout();
    throw new SessionExpired();
  }
  if (r.status === 204) return null;
  const text = await r.text();
  if (r.status !== 200) throw new Error(path.split('/').slice(0, 3).join('/') + ': HTTP ' + r.status + ' ' + text.slice(0, 200));
  return text;
}

export async function getJson(path) {
  const text = await getText(path);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new Error('The agent sent a document that is not JSON.');
  }
}

// fn(item) for every item, at most `limit` at a time, in the items' order: each result is
// {value} or {error}, so that one failure stays with its own item. A refused token ends them all.
export async function settleEach(items, limit, fn) {
  const results = new Array(items.length);
  let next = 0;
  async function worker() {
    while (next < items.length) {
      const i = next++;
      try {
        results[i] = { value: await fn(items[i]) };
      } catch (e) {
        results[i] = { error: e };
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  const expired = results.find((r) => r.error instanceof SessionExpired);
  if (expired) throw expired.error;
  return results;
}

// Path segment of a process name: always encoded, so no name can change which route is asked.
export function seg(text) {
  return encodeURIComponent(String(text));
}

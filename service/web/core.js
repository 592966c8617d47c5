// What every view of the page uses: service calls, element building, dates and counts, the toast,
// the dialog, the job poller and the handling of failed actions. It imports nothing of the page.

const TOAST_MS = 2600;

let toastTimer = 0;

// ---- elements ----

export function $(selector) {
  return document.querySelector(selector);
}

// The page's one way of building markup: an element of `className` holding `children`, each a node
// or a text (never parsed as markup); null and undefined children are left out.
export function el(tag, className, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

export function button(className, ...children) {
  const node = el('button', className, ...children);
  node.type = 'button';
  return node;
}

// ---- service calls ----

// A request that never got an answer the page can read: no connection, or an answer that is not
// JSON. It ends that one action; the next action or poll tries again.
export class ServiceUnreachable extends Error {}

// The service answers a POST, and any route of the assistant, only when the interface header comes
// with it; the read routes are the agents' too and are asked for as an agent would.
function withInterfaceHeader(method, path) {
  return method === 'POST' || path.startsWith('/api/ai/');
}

async function call(path, method, body) {
  const options = { method, headers: {} };
  if (method === 'POST') {
    options.headers['Content-Type'] = 'application/json';
    // A Blob is handed to the network as it is; a string body of a dropped 10 MB export would
    // first be copied on the page's thread for half a second.
    options.body = new Blob([JSON.stringify(body ?? {})]);
  }
  if (withInterfaceHeader(method, path)) options.headers['X-Murmel'] = 'ui';
  try {
    const response = await fetch(path, options);
    return await response.json();
  } catch (error) {
    throw new ServiceUnreachable(String(error?.message ?? error));
  }
}

export function api(path) {
  return call(path, 'GET');
}

export function post(path, body) {
  return call(path, 'POST', body);
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// What becomes of an action's failure: a request that failed outright ends that action quietly
// (the poll tries again); anything else is a fault of the page and goes to the console, where it
// can be seen.
export function report(error) {
  if (!(error instanceof ServiceUnreachable)) console.error(error);
}

// A request started now and awaited only after another: should it fail meanwhile, its failure is
// reported here instead of counting as an unhandled rejection; the await still sees it.
export function awaitedLater(promise) {
  promise.catch(report);
  return promise;
}

// Runs an async action from an event, a timer or the app window, its failure reported.
export function quietly(action) {
  return (...args) => {
    Promise.resolve()
      .then(() => action(...args))
      .catch(report);
  };
}

// Polls the job `job` every `everyMs` until `onView` says it is over. `from()` gives the query of
// the next call (a reader of streamed text moves its offset). Without `retry` a call that cannot
// reach the service ends the polling with that failure; with it the next beat tries again.
export async function followJob(job, { everyMs, from = () => '', onView, retry = false }) {
  for (;;) {
    await sleep(everyMs);
    let view;
    try {
      view = await api(`/api/ai/jobs/${encodeURIComponent(job)}${from()}`);
    } catch (error) {
      if (retry && error instanceof ServiceUnreachable) continue;
      throw error;
    }
    if (onView(view)) return;
  }
}

// ---- toast ----

export function toast(text) {
  const box = $('#toast');
  box.textContent = text;
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { box.hidden = true; }, TOAST_MS);
}

// ---- counts and dates ----

// A whole number with thousands separators ("1,234,567"), formed by hand for the same reason as
// the dates below: the first toLocaleString loads the locale's number data, 60 to 90 ms of a new
// tab's first view.
export function count(value) {
  const n = Math.trunc(Number(value) || 0);
  const digits = String(Math.abs(n)).replace(/\B(?=(\d{3})+$)/g, ',');
  return n < 0 ? `-${digits}` : digits;
}

// The Korean long date and the time as ko-KR writes them ("2024년 9월 3일 화", "오후 7:42"), formed by
// hand: the browser's first Intl.DateTimeFormat loads its locale data, which costs the page's first
// view some 50 to 100 ms.
const WEEKDAYS = '일월화수목금토';

function koreanDay(date) {
  return `${date.getFullYear()}년 ${date.getMonth() + 1}월 ${date.getDate()}일 ${WEEKDAYS[date.getDay()]}`;
}

export function koreanTime(date) {
  const hours = date.getHours();
  const minutes = String(date.getMinutes()).padStart(2, '0');
  return `${hours < 12 ? '오전' : '오후'} ${hours % 12 || 12}:${minutes}`;
}

// "YYYY-MM-DD HH:MM[:SS]" as local time, or null when the text is not such a time.
export function parseLocal(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?/.exec(String(text ?? ''));
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map((part) => Number(part || 0));
  const date = new Date(y, mo - 1, d, h, mi, s);
  // Date rolls impossible fields over (31 April becomes 1 May); such a text is unreadable.
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d ||
      date.getHours() !== h || date.getMinutes() !== mi) {
    return null;
  }
  return date;
}

export function fmtDay(text) {
  if (!text) return '날짜 없음';
  const date = parseLocal(text);
  return date ? koreanDay(date) : String(text).slice(0, 10);
}

export function fmtTime(text) {
  const date = text ? parseLocal(text) : null;
  return date ? koreanTime(date) : '';
}

export function fmtShort(text) {
  if (!text) return '-';
  const date = parseLocal(text);
  if (!date) return String(text).slice(0, 10);
  const now = new Date();
  if (date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() &&
      date.getDate() === now.getDate()) {
    return koreanTime(date);
  }
  return `${date.getMonth() + 1}월 ${date.getDate()}일`;
}

// ---- names ----

const PALETTE = ['#fee500', '#f9a8d4', '#93c5fd', '#86efac', '#fdba74', '#c4b5fd', '#67e8f9', '#fca5a5'];

export function colorFor(name) {
  let h = 0;
  for (const ch of name || '?') h = (h * 31 + ch.codePointAt(0)) % 4294967296;
  return PALETTE[h % PALETTE.length];
}

export function initial(name) {
  const left = (name || '?').replace(/[^\p{L}\p{N}]/gu, '');
  const first = [...left][0];
  return first ? first.toUpperCase() : '?';
}

export function avatar(name) {
  const node = el('span', 'avatar', initial(name));
  node.style.background = colorFor(name);
  return node;
}

// ---- the message card ----

// A message shown as a button of its room, sender, date and time, and body. `look` names each
// part's class (`top` wraps the first three when given); `body` is the body's node when the caller
// marks it up (search hits), else the body goes in as text.
export function messageCard(message, look, body) {
  const card = button(look.card);
  const sentAt = message.sent_at;
  const when = look.blankUndated && !sentAt ? '' : `${fmtDay(sentAt)} ${fmtTime(sentAt)}`;
  const head = [el('b', '', message.room ?? ''), el('span', look.sender ?? '', message.sender ?? ''),
    el('span', look.time, when)];
  if (look.top) {
    const top = el('div', look.top);
    top.append(...head);
    card.append(top);
  } else {
    card.append(...head);
  }
  card.append(body ?? el(look.bodyTag ?? 'div', look.body, message.body ?? ''));
  return card;
}

// ---- the dialog ----

// What ends the question of the dialog on show when it is closed without an answer (by its
// backdrop, or by another dialog taking its place); null for dialogs that ask nothing.
let modalDismissed = null;
// Counts the dialogs shown, so that an answer arriving late closes only its own dialog.
let modalShown = 0;

// Shows the dialog with `content` (nodes) and returns its card and its number for `closeOwn`.
export function modal(content, onDismiss) {
  settleModal();
  const card = $('#aiModal .card');
  card.replaceChildren(...content);
  $('#aiModal').hidden = false;
  modalDismissed = onDismiss ?? null;
  modalShown += 1;
  return { card, shown: modalShown };
}

export function closeModal() {
  $('#aiModal').hidden = true;
  $('#aiModal .card').replaceChildren();
  settleModal();
}

// A dialog's question that nobody answered ends as a refusal, so that whoever waits on it (a
// question held at the gates) goes on.
function settleModal() {
  const dismissed = modalDismissed;
  modalDismissed = null;
  if (dismissed) dismissed();
}

// Closes dialog number `shown` unless it has been closed or another has taken its place meanwhile.
export function closeOwn(shown) {
  if (shown === modalShown && !$('#aiModal').hidden) closeModal();
}

export function mountModal() {
  const overlay = $('#aiModal');
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay) closeModal();
  });
}

// The chat view: the room list, the thread with its paging, the search over all rooms and the
// schedule candidates of the side pane; and the jump to one message, which other views ask for.

import {
  $, api, avatar, awaitedLater, button, count, el, fmtDay, fmtShort, fmtTime, messageCard, parseLocal,
  quietly, toast,
} from './core.js';
import { registerView, setHead, setView } from './views.js';

const PAGE = 200;
const SEARCH_LIMIT = 200;
const SCHEDULE_LIMIT = 40;
const SEARCH_DELAY_MS = 250;
const LOAD_MORE_PX = 120;
const GROUP_MS = 5 * 60 * 1000;
const MAX_OLDER_PAGES = 40;
const FLASH_MS = 2400;

const KIND_LABEL = { meeting: '약속', deadline: '마감', todo: '할 일' };

// The rooms as last listed and the thread's room and paging; only this module writes it.
export const state = {
  rooms: [],
  active: null,
  oldestId: null,
  hasMore: false,
  loadingMore: false,
  query: '',
};

// Every change of what the thread shows (a room opened, a search run) takes a new number; an
// answer that arrives for an older number belongs to a view that is gone and is dropped.
let threadView = 0;
let scheduleView = 0;
let searchTimer = 0;

// `text` with every case-insensitive occurrence of q marked, as nodes: the text never passes through
// markup, so a query such as "&" or "amp" can only ever match what the user sees.
function highlight(text, q) {
  const raw = String(text ?? '');
  const out = document.createDocumentFragment();
  if (!q) {
    out.append(raw);
    return out;
  }
  const pattern = new RegExp(q.replace(/[\\^$.*+?()[\]{}|/]/g, '\\$&'), 'giu');
  let last = 0;
  for (const match of raw.matchAll(pattern)) {
    if (match.index > last) out.append(raw.slice(last, match.index));
    out.append(el('mark', '', match[0]));
    last = match.index + match[0].length;
  }
  if (last < raw.length) out.append(raw.slice(last));
  return out;
}

// ---- rooms and messages ----

export async function loadRooms() {
  // Asked together with the rooms, awaited only once the first room is on its way.
  const stats = awaitedLater(api('/api/v1/stats'));
  const answer = await api('/api/v1/rooms');
  state.rooms = Array.isArray(answer.rooms) ? answer.rooms : [];
  $('#roomCount').textContent = state.rooms.length ? String(state.rooms.length) : '';
  // The first room's messages are asked for before the list is drawn, which they need not wait for.
  const opening = state.active || state.rooms.length === 0 ? null : openRoom(state.rooms[0]);

  const nav = $('#rooms');
  nav.replaceChildren();
  for (const room of state.rooms) {
    const entry = button('room', avatar(room.title), el('span', 'room-text',
      el('span', 'room-title', room.title),
      el('span', 'room-line', `${count(room.message_count)}개 · ${fmtShort(room.last_sent_at)}`)));
    entry.dataset.slug = room.slug;
    if (state.active && state.active.slug === room.slug) entry.classList.add('active');
    entry.addEventListener('click', quietly(() => openRoom(room)));
    nav.append(entry);
  }

  const showStats = stats.then((totals) => {
    $('#statPill').textContent = `${count(totals.messages)}개 메시지 · ${count(totals.rooms)}개 방`;
  });

  if (state.rooms.length === 0) {
    threadView++;
    setHead('시작하기', '');
    $('#thread').replaceChildren($('#emptyTpl').content.cloneNode(true));
    state.hasMore = false;
    await Promise.all([loadSchedule(), showStats]);
    return;
  }
  await Promise.all([opening, showStats]);
}

function markActive(slug) {
  for (const entry of document.querySelectorAll('#rooms .room')) {
    entry.classList.toggle('active', entry.dataset.slug === slug);
  }
}

function messagesPath(slug, beforeId) {
  let path = `/api/v1/rooms/${encodeURIComponent(slug)}/messages?limit=${PAGE}`;
  if (beforeId) path += `&before_id=${encodeURIComponent(beforeId)}`;
  return path;
}

async function openRoom(room) {
  const view = ++threadView;
  state.active = room;
  state.query = '';
  // Paging state belongs to the room being left; a scroll event of the emptied thread must not
  // load that room's older messages into this one.
  state.hasMore = false;
  state.oldestId = null;
  state.loadingMore = false;
  clearTimeout(searchTimer);
  $('#q').value = '';
  markActive(room.slug);

  const day = room.last_sent_at ? fmtDay(room.last_sent_at) : '-';
  setHead(room.title ?? '', `${count(room.message_count)}개 메시지 · 마지막 ${day}`);

  const thread = $('#thread');
  thread.replaceChildren();
  const schedule = awaitedLater(loadSchedule(room.slug));
  const page = await api(messagesPath(room.slug));
  if (view !== threadView) return;
  const messages = Array.isArray(page.messages) ? page.messages.slice().reverse() : [];
  renderMessages(messages, false);
  state.oldestId = page.next_before_id ?? null;
  thread.scrollTop = thread.scrollHeight;
  state.hasMore = page.count === PAGE;
  await schedule;
}

function renderMessages(list, prepend) {
  const thread = $('#thread');
  const batch = document.createDocumentFragment();
  let lastDay;
  let lastSender;
  let lastTime;
  for (const message of list) {
    const sentAt = message.sent_at ?? '';
    const day = sentAt.slice(0, 10);
    if (day !== lastDay) {
      batch.append(el('div', 'day', fmtDay(sentAt)));
      lastDay = day;
      lastSender = undefined;
    }
    const time = parseLocal(sentAt)?.getTime() ?? 0;
    const grouped = lastSender !== undefined && message.sender === lastSender &&
      time - lastTime < GROUP_MS;
    lastSender = message.sender;
    lastTime = time;

    const row = el('div', grouped ? 'msg cont' : 'msg');
    row.dataset.id = message.id;
    const body = el('div', 'body');
    const line = el('div', 'who');
    line.append(el('b', '', message.sender ?? ''), el('span', 'time', fmtTime(sentAt)));
    const bubble = el('div', 'bubble', highlight(message.body, state.query));
    body.append(line, bubble);
    row.append(avatar(message.sender), body);
    batch.append(row);
  }
  if (!prepend) {
    thread.append(batch);
    return;
  }
  const oldHeight = thread.scrollHeight;
  const oldTop = thread.scrollTop;
  thread.insertBefore(batch, thread.querySelector('.day'));
  // Keep the messages on screen where they were.
  thread.scrollTop = oldTop + (thread.scrollHeight - oldHeight);
}

async function loadMore() {
  const room = state.active;
  if (!room || !state.oldestId || !state.hasMore || state.loadingMore || state.query) return;
  const view = threadView;
  state.loadingMore = true;
  try {
    const page = await api(messagesPath(room.slug, state.oldestId));
    // The user may have opened another room or searched while this page was on its way.
    if (view !== threadView) return;
    const messages = Array.isArray(page.messages) ? page.messages.slice().reverse() : [];
    state.oldestId = page.next_before_id ?? null;
    state.hasMore = page.count === PAGE;
    renderMessages(messages, true);
  } finally {
    if (view === threadView) state.loadingMore = false;
  }
}

// ---- search ----

async function search(text) {
  const view = ++threadView;
  state.query = text;
  if (!text) {
    if (state.active) await openRoom(state.active);
    else await loadRooms();
    return;
  }
  state.hasMore = false;
  const answer = await api(`/api/v1/search?q=${encodeURIComponent(text)}&limit=${SEARCH_LIMIT}`);
  if (view !== threadView) return;
  const total = answer.count ?? 0;
  setHead(`"${text}" 검색 결과`, `${total}건` + (total === SEARCH_LIMIT ? ' 이상' : ''));

  const thread = $('#thread');
  thread.replaceChildren();
  const hits = Array.isArray(answer.messages) ? answer.messages : [];
  if (hits.length === 0) {
    thread.append(el('p', 'muted', '일치하는 대화가 없습니다.'));
  }
  for (const hit of hits) {
    const card = messageCard(hit, { card: 'hit', top: 'hit-top', time: 'time' },
      el('div', 'hit-body', highlight(hit.body, text)));
    card.addEventListener('click', quietly(async () => {
      const room = state.rooms.find((r) => r.slug === hit.slug);
      if (room) await openRoom(room);
    }));
    thread.append(card);
  }
  thread.scrollTop = 0;
}

function searchSoon() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(quietly(() => search($('#q').value.trim())), SEARCH_DELAY_MS);
}

// ---- schedule candidates ----

function dateBox(candidate) {
  const source = candidate.start_hint || candidate.sent_at || '';
  const box = el('div', 'date');
  const m = /(\d{4})-(\d{2})-(\d{2})/.exec(source);
  if (!m) {
    box.append(el('b', '', '–'));
    return box;
  }
  let small = `${Number(m[2])}월`;
  const time = /(?<!\d)\d{1,2}:\d{2}(?!\d)/.exec(source.slice(m.index + m[0].length));
  if (time && !source.includes('미확정')) small += ' ' + time[0];
  box.append(el('b', '', String(Number(m[3]))), el('small', '', small));
  return box;
}

async function loadSchedule(slug) {
  const view = ++scheduleView;
  let path = `/api/v1/schedule?limit=${SCHEDULE_LIMIT}`;
  if (slug) path += `&room=${encodeURIComponent(slug)}`;
  const answer = await api(path);
  if (view !== scheduleView) return;
  const list = $('#cands');
  list.replaceChildren();
  const candidates = Array.isArray(answer.candidates) ? answer.candidates : [];
  if (candidates.length === 0) {
    list.append(el('li', 'muted', '이 방에서 찾은 일정 표현이 없습니다.'));
    return;
  }
  for (const candidate of candidates) {
    const item = el('li', 'cand');
    item.title = candidate.evidence ?? '';
    const text = el('div', 'cand-text');
    const head = el('div', 'cand-title');
    const kind = candidate.kind ?? '';
    const badge = el('span', 'badge', KIND_LABEL[kind] ?? kind);
    if (/^[a-z_]+$/.test(kind)) badge.classList.add(kind);
    head.append(badge, document.createTextNode(candidate.title ?? ''));
    let sub = `${candidate.sender ?? ''} · ${candidate.room ?? ''}`;
    if (candidate.location_hint) sub += ` · ${candidate.location_hint}`;
    text.append(head, el('div', 'cand-sub', sub));
    item.append(dateBox(candidate), text);
    item.addEventListener('click', quietly(async () => {
      const words = [...(candidate.evidence ?? '')].slice(0, 30).join('');
      $('#q').value = words;
      clearTimeout(searchTimer);
      await search(words.trim());
    }));
    list.append(item);
  }
}

// Lists the rooms again after an import and opens the newest, whichever room was open.
export async function refreshRooms() {
  state.active = null;
  await loadRooms();
}

// Shows message `id` of room `slug` in the thread, its room opened and older pages loaded as far as
// needed, and makes it flash.
export async function openMessage(id, slug) {
  const wanted = String(id);
  const room = state.rooms.find((r) => r.slug === slug);
  if (!room) {
    toast('그 메시지의 방을 찾지 못했습니다');
    return;
  }
  setView('chat');
  await openRoom(room);
  const find = () => [...document.querySelectorAll('#thread .msg')].find((m) => m.dataset.id === wanted);
  for (let i = 0; i < MAX_OLDER_PAGES && !find() && state.hasMore; i += 1) {
    state.loadingMore = false;
    await loadMore();
  }
  const node = find();
  if (!node) {
    toast('메시지를 화면에 불러오지 못했습니다');
    return;
  }
  node.scrollIntoView({ block: 'center' });
  node.classList.add('flash');
  setTimeout(() => node.classList.remove('flash'), FLASH_MS);
}

export function mountChat() {
  registerView('chat', { section: '#thread' });
  $('#q').addEventListener('input', searchSoon);
  $('#thread').addEventListener('scroll', () => {
    if ($('#thread').scrollTop < LOAD_MORE_PX) quietly(loadMore)();
  });
  // Caught before the room list's own handler: opening a room from another view shows the thread.
  $('#rooms').addEventListener('click', () => setView('chat'), true);
  $('#q').addEventListener('input', () => setView('chat'));
}

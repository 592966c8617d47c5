// The page's entry: the shell around the views (status and inbox polling, the KakaoTalk controls,
// the agents pane, imports by drop and from the app window, the side tabs) and the start-up that
// mounts every view.

import {
  $, api, button, count, el, koreanTime, mountModal, post, quietly, report, toast,
} from './core.js';
import { loadRooms, mountChat, refreshRooms, state as chat } from './chat.js';
import { mountAi } from './ai.js';
import { mountGraph, probe as graphProbe } from './graph.js';
import { currentView, mountViews } from './views.js';

const POLL_MS = 5000;
const DOCK_WIDTH = 400;

const KAKAO_LABEL = {
  off: '카카오톡 꺼짐',
  running: '카카오톡 실행 중 · 로그인 전',
  online: '카카오톡 로그인됨',
  locked: '카카오톡 잠금 모드',
};

// The watcher's last_run as seen by the previous poll; undefined until a status has been read,
// so that a pass that happened before the page opened is never announced.
let seenLastRun;
// The inbox passes this page started and announced itself (their numbers, from the answers), which
// the poll must not announce again; and how many such passes are still on their way, during which
// the poll cannot yet tell whose a new pass is.
const ownPasses = new Set();
let passesInFlight = 0;
let chatsKey = null;
let dragDepth = 0;

// ---- status and polling ----

function promptText(base) {
  return [
    '내 카카오톡 대화는 로컬 API로 읽을 수 있어.',
    `- 명세: ${base}/api/v1/openapi.json`,
    `- 방 목록: ${base}/api/v1/rooms`,
    `- 검색: ${base}/api/v1/search?q=키워드`,
    `- 새 메시지: ${base}/api/v1/new?consumer=너의이름 (확인한 뒤 새로 온 것만)`,
    `- 일정 후보: ${base}/api/v1/schedule`,
    '앱이 꺼져 있으면 터미널의 murmel 명령(murmel help)이나 MCP 서버(murmel mcp)를 써.',
    '읽기 전용이고 이 PC에서만 열려 있어. 필요한 대화만 찾아서 써.',
  ].join('\n');
}

function setDot(dot, kind) {
  dot.classList.remove('on', 'warn', 'lock');
  if (kind) dot.classList.add(kind);
}

async function loadStatus() {
  const status = await api('/api/app/status');
  const base = status.base_url ?? '';
  $('#ver').textContent = 'v' + (status.version ?? '');
  $('#baseUrl').textContent = base;
  $('#agentPrompt').textContent = promptText(base);
  $('#setNotify').checked = Boolean(status.settings?.notify_feed);

  const watcher = status.watcher ?? {};
  setDot($('#watchDot'), 'on');
  if (watcher.pending) {
    $('#watchText').textContent = `inbox에 ${watcher.pending}개 대기 중`;
  } else {
    let text = 'inbox 자동 감시 중';
    if (watcher.last_run) text += ` · 마지막 ${koreanTime(new Date(watcher.last_run * 1000))}`;
    $('#watchText').textContent = text;
  }

  // Headless (`serve`) there is no window to hold KakaoTalk: its row, tab and dock stay hidden.
  if (status.app === true) showKakao(status);
  return status;
}

async function pollTick() {
  const status = await loadStatus();
  // A pass this page asked for may show here before its answer has named it: judged next tick.
  if (passesInFlight > 0) return;
  const lastRun = status.watcher?.last_run ?? null;
  const processed = status.watcher?.last_result?.processed ?? 0;
  const announce = seenLastRun !== undefined && lastRun !== null && lastRun !== seenLastRun &&
    processed !== 0 && !ownPasses.has(status.watcher?.pass);
  seenLastRun = lastRun;
  if (announce) {
    toast(`inbox에서 ${processed}개 파일을 쌓았습니다`);
    await loadRooms();
  }
}

// ---- KakaoTalk ----

function showKakao(status) {
  const kakao = status.kakao ?? {};
  const settings = status.settings ?? {};
  const word = kakao.state ?? '';

  $('#kakaoRow').hidden = false;
  $('#importTab').hidden = false;
  const visible = Boolean(kakao.panel_visible);
  $('#dock').hidden = !visible;
  const app = $('.app');
  app.classList.toggle('with-dock', visible);
  app.style.setProperty('--dock', `${kakao.dock_width || DOCK_WIDTH}px`);

  setDot($('#kakaoDot'), { online: 'on', running: 'warn', locked: 'lock' }[word]);
  $('#kakaoText').textContent = KAKAO_LABEL[word] ?? word;
  $('#kakaoToggle').textContent = visible ? '숨기기' : '보이기';

  let title = '카카오톡이 꺼져 있습니다';
  let text = '내 PC의 카카오톡을 이 자리에 열어 둡니다. 로그인은 카카오톡 화면에서 직접 하세요.';
  let button = '카카오톡 열기';
  if (!kakao.installed) {
    text = '이 PC에서 카카오톡을 찾지 못했습니다. PC 카카오톡을 설치한 뒤 다시 여세요.';
    button = '';
  }
  if (kakao.launching) {
    title = '카카오톡을 여는 중…';
    text = '로그인 화면이 뜨면 여기서 바로 로그인하세요.';
    button = '';
  } else if (word !== 'off' && !kakao.embedded) {
    if (settings.embed_kakao) {
      title = '카카오톡을 가져오는 중…';
      text = '잠시 뒤 이 자리에 카카오톡이 나타납니다.';
    } else {
      title = '카카오톡은 따로 열려 있습니다';
      text = "설정에서 '카카오톡을 앱 안에 두기'를 켜면 이 자리로 옮깁니다.";
    }
    button = '';
  } else if (kakao.embedded) {
    title = '카카오톡이 숨겨져 있습니다';
    text = '카카오톡 창을 닫으면 트레이로 내려갑니다. 다시 보이게 할 수 있습니다.';
    button = '다시 보이기';
  }
  if (kakao.note) text = kakao.note;
  $('#dockTitle').textContent = title;
  $('#dockText').textContent = text;
  const open = $('#dockOpen');
  open.textContent = button;
  open.hidden = !button;

  $('#setLaunch').checked = Boolean(settings.launch_kakao_on_start);
  $('#setEmbed').checked = Boolean(settings.embed_kakao);

  const chats = Array.isArray(kakao.chats) ? kakao.chats : [];
  // Rebuilt only when the list changes, so a button pressed a moment ago survives the poll.
  const key = chats.join('\u0001') + '\u0001' + word;
  if (key !== chatsKey) {
    chatsKey = key;
    renderChats(chats, word);
  }
}

function renderChats(chats, word) {
  const list = $('#chats');
  list.replaceChildren();
  if (chats.length === 0) {
    list.append(el('li', 'plain', word === 'online'
      ? '열린 채팅방이 없습니다. 카카오톡에서 방을 더블클릭해 여세요.'
      : '카카오톡에 로그인하면 열린 채팅방이 여기에 나타납니다.'));
    return;
  }
  for (const title of chats) {
    const item = el('li', 'chat');
    const name = el('span', 'chat-title', title);
    name.title = title;
    const take = button('small-btn', '이 방 가져오기');
    take.addEventListener('click', () => importChat(take, title));
    item.append(name, take);
    list.append(item);
  }
}

async function importChat(button, title) {
  const label = button.textContent;
  button.disabled = true;
  button.textContent = '가져오는 중…';
  $('#importResult').textContent = '';
  try {
    await post('/api/app/kakao/import', { chat: title });
  } catch {
    // The outcome arrives through __native.imported; a failed request only re-enables later.
  }
  setTimeout(() => {
    button.disabled = false;
    button.textContent = label;
  }, 4000);
}

// ---- agents pane ----

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Without clipboard permission, a selected text area and the copy command still work.
    const area = el('textarea');
    area.value = text;
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.append(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
}

async function loadAgents() {
  const agents = await api('/api/app/agents');
  const cli = agents.cli ?? {};
  setDot($('#cliDot'), cli.installed ? (cli.on_path ? 'on' : 'warn') : null);
  $('#cliState').textContent = cli.installed
    ? (cli.on_path ? 'murmel 설치됨 · PATH 등록됨' : 'murmel 설치됨 · PATH 미등록')
    : 'murmel 미설치';
  const install = $('#installCli');
  install.textContent = cli.installed ? '다시 설치' : 'CLI 설치';
  install.disabled = cli.available === false;
  if (cli.available === false) {
    // The service names the files of the system it runs on.
    $('#cliNote').textContent = cli.note ?? '';
  } else {
    $('#cliNote').textContent = (cli.path ?? '') + (cli.installed ? ' · 새 터미널에서 murmel status' : '');
  }

  const list = $('#clients');
  list.replaceChildren();
  for (const client of Array.isArray(agents.clients) ? agents.clients : []) {
    list.append(clientItem(client));
  }

  const feed = agents.notification_feed ?? {};
  const sources = (Array.isArray(feed.kakao_sources) ? feed.kakao_sources : [])
    .map((s) => (String(s.source ?? '').endsWith('phone_link') ? '휴대폰과 연결' : 'PC 카카오톡'))
    .join(', ');
  const stored = feed.stored ?? {};
  let note = "휴대폰과 연결(Phone Link)로 받은 휴대폰 카카오톡 알림을 모아 '새 메시지'에 함께 보여 줍니다. " +
    '미리보기는 잘린 텍스트이고, 그 방을 내보내면 원문으로 대체됩니다. ' +
    `감지된 알림 출처: ${sources || '없음'} · 모은 미리보기 ${stored.count ?? 0}개`;
  if (stored.last_received_at) note += ` · 마지막 ${stored.last_received_at}`;
  $('#notifyNote').textContent = note;
}

function clientItem(client) {
  const item = el('li', 'client');
  const code = client.id === 'claude_code';
  let line;
  if (code) line = client.note ?? '';
  else if (client.registered) line = `등록됨 · ${client.config}`;
  else if (client.config) line = `미등록 · ${client.config}`;
  else line = '설정 위치 없음';
  const info = el('div', 'client-info');
  const stateLine = el('div', 'client-state', line);
  if (client.registered) stateLine.classList.add('on');
  info.append(el('b', '', client.name ?? ''), stateLine);

  const actions = el('div', 'client-actions');
  const copy = button('small-btn', code ? '명령 복사' : '설정 복사');
  copy.addEventListener('click', quietly(async () => {
    await copyText(client.snippet ?? '');
    toast(code ? '명령을 복사했습니다. 터미널에 붙여 넣으세요' : '설정을 복사했습니다');
  }));
  actions.append(copy);
  if (client.auto) {
    const register = button('small-btn', client.registered ? '등록됨' : '자동 등록');
    register.disabled = Boolean(client.registered);
    register.addEventListener('click', quietly(() => registerClient(register, client)));
    actions.append(register);
  }
  item.append(info, actions);
  return item;
}

async function registerClient(button, client) {
  const question = `${client.name} 설정에 murmel MCP 서버를 추가합니다.\n${client.config}\n\n` +
    '기존 항목은 그대로 두고, 바꾸기 전에 백업 파일을 남깁니다.';
  if (!confirm(question)) return;
  button.disabled = true;
  const answer = await post('/api/app/agents/register', { client: client.id });
  if (answer.ok) {
    toast(answer.changed === false
      ? (answer.note || '이미 등록되어 있습니다')
      : `${client.name}에 등록했습니다. ${client.name}을(를) 다시 시작하세요`);
  } else {
    toast(answer.error);
  }
  await loadAgents();
}

async function installCli() {
  const button = $('#installCli');
  button.disabled = true;
  const answer = await post('/api/app/agents/install-cli');
  if (answer.ok && answer.path_added) toast('설치했습니다. 새로 연 터미널에서 murmel를 쓸 수 있습니다');
  else if (answer.ok) toast('설치했습니다');
  else toast(answer.error);
  await loadAgents();
}

// ---- imports ----

async function refreshAfterImport() {
  await refreshRooms();
  await loadStatus();
}

// Files the inbox set aside for good, and what the user is told about each.
const SET_ASIDE = {
  not_an_export: (name) => `카카오톡 대화 내보내기 파일이 아닙니다: ${name}`,
  too_large: (name) => `파일이 너무 큽니다(2GiB 초과): ${name}`,
};

// The name the user knows a file by: imports are saved as "{seconds}_{position}_{name}", and
// `names` holds the names as dropped, by position.
function shownName(file, names) {
  const saved = /^\d+_(\d+)_(.*)$/.exec(String(file ?? ''));
  if (!saved) return String(file ?? '');
  return names?.[Number(saved[1])] ?? saved[2];
}

// What is said about each file of a pass that the inbox set aside.
function setAsideNotes(results, names) {
  return results
    .filter((result) => result?.skipped === true && SET_ASIDE[result.reason])
    .map((result) => SET_ASIDE[result.reason](shownName(result.file, names)));
}

// A toast of `main` (when not empty) followed by the notes on files set aside.
function toastWithNotes(main, notes) {
  toast([main, ...notes].filter(Boolean).join(' · '));
}

function importToast(results, names) {
  let added = 0;
  let duplicates = 0;
  for (const result of results) {
    added += Number(result?.ingest?.inserted_messages || 0);
    if (result?.skipped === true && !SET_ASIDE[result.reason]) duplicates++;
  }
  const notes = setAsideNotes(results, names);
  let main = '';
  if (added) main = `새 메시지 ${count(added)}개를 쌓았습니다`;
  else if (duplicates) main = '이미 쌓인 대화입니다';
  else if (notes.length === 0) main = '새로 추가된 메시지가 없습니다';
  toastWithNotes(main, notes);
}

// Runs an inbox pass through `path` and remembers its number, so that the poll leaves it to the
// answer's own toast.
async function pagePass(path, body) {
  passesInFlight++;
  try {
    const answer = await post(path, body);
    if (answer.pass) ownPasses.add(answer.pass);
    return answer;
  } finally {
    passesInFlight--;
  }
}

async function importFiles(fileList) {
  const files = [...fileList].filter((file) => file.name.toLowerCase().endsWith('.txt'));
  if (files.length === 0) {
    toast('카카오톡에서 내보낸 .txt 파일만 넣을 수 있습니다');
    return;
  }
  const payload = await Promise.all(files.map(async (file) => ({ name: file.name, text: await file.text() })));
  toast(`${payload.length}개 파일 적재 중…`);
  const answer = await pagePass('/api/import', { files: payload });
  importToast(Array.isArray(answer.results) ? answer.results : [], payload.map((file) => file.name));
  await refreshAfterImport();
}

async function imported(result) {
  result = result ?? {};
  // The window's pass, told here: the poll need not tell it again.
  if (result.pass) ownPasses.add(result.pass);
  if (result.kind === 'import') {
    const room = result.room ?? '';
    const inserted = count(result.inserted);
    if (result.ok) {
      $('#importResult').textContent = `${room}: 새 메시지 ${inserted}개를 쌓았습니다.`;
      toast(`${room} — 새 메시지 ${inserted}개`);
    } else {
      $('#importResult').textContent = `${room} ${result.error ?? ''}`;
      toast(result.error ?? '');
    }
  } else if (result.rejected && !result.processed) {
    toast('카카오톡에서 내보낸 .txt 파일만 넣을 수 있습니다');
  } else {
    importToast(Array.isArray(result.results) ? result.results : []);
  }
  await refreshAfterImport();
}

function showDrop(on) {
  $('#drop').hidden = !on;
}

// The app window calls these by running a script in the page.
window.__native = {
  drag(on) { showDrop(Boolean(on)); },
  imported: quietly(imported),
};

// ---- wiring ----

function showTab(name) {
  for (const tab of document.querySelectorAll('.tab')) {
    tab.classList.toggle('active', tab.dataset.tab === name);
  }
  for (const pane of document.querySelectorAll('.side .pane')) {
    pane.hidden = pane.id !== `pane-${name}`;
  }
}

function wire() {
  for (const tab of document.querySelectorAll('.tab')) {
    tab.addEventListener('click', quietly(async () => {
      showTab(tab.dataset.tab);
      if (tab.dataset.tab === 'agents') await loadAgents();
    }));
  }

  document.addEventListener('click', quietly(async (event) => {
    const button = event.target.closest?.('button.copy[data-copy]');
    if (!button) return;
    const target = $(button.dataset.copy);
    await copyText(target ? target.textContent : '');
    toast('복사했습니다');
  }));

  mountChat();

  $('#setNotify').addEventListener('change', quietly(async (event) => {
    await post('/api/app/settings', { key: 'notify_feed', value: event.target.checked });
    await loadAgents();
  }));
  $('#setLaunch').addEventListener('change', quietly(async (event) => {
    await post('/api/app/settings', { key: 'launch_kakao_on_start', value: event.target.checked });
  }));
  $('#setEmbed').addEventListener('change', quietly(async (event) => {
    await post('/api/app/settings', { key: 'embed_kakao', value: event.target.checked });
    setTimeout(quietly(loadStatus), 600);
  }));
  $('#kakaoToggle').addEventListener('click', quietly(async () => {
    const status = await api('/api/app/status');
    await post('/api/app/kakao/panel', { visible: !status.kakao?.panel_visible });
    setTimeout(quietly(loadStatus), 500);
  }));
  $('#dockOpen').addEventListener('click', quietly(async () => {
    await post('/api/app/kakao/open');
    setTimeout(quietly(loadStatus), 600);
  }));
  $('#openInbox').addEventListener('click', quietly(() => post('/api/open-inbox')));
  $('#syncNow').addEventListener('click', quietly(async () => {
    const answer = await pagePass('/api/sync');
    const notes = setAsideNotes(Array.isArray(answer.results) ? answer.results : []);
    let main = '';
    if (answer.processed) main = `${answer.processed}개 파일을 쌓았습니다`;
    else if (notes.length === 0) main = 'inbox에 새 파일이 없습니다';
    toastWithNotes(main, notes);
    await refreshAfterImport();
  }));
  $('#installCli').addEventListener('click', quietly(installCli));

  window.addEventListener('dragenter', (event) => {
    event.preventDefault();
    dragDepth++;
    showDrop(true);
  });
  window.addEventListener('dragleave', () => {
    dragDepth--;
    if (dragDepth <= 0) showDrop(false);
  });
  window.addEventListener('dragover', (event) => event.preventDefault());
  window.addEventListener('drop', (event) => {
    event.preventDefault();
    dragDepth = 0;
    showDrop(false);
    quietly(importFiles)(event.dataTransfer?.files ?? []);
  });
}

// Pretendard is asked for once the first room is on screen: its subset files would otherwise take
// the browser's few connections to the service while the rooms and messages are on their way. Until
// it arrives the text shows in the fallback fonts of app.css.
function loadFont() {
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = '/fonts/pretendardvariable-dynamic-subset.css';
  document.head.append(link);
}

// The one door the browser tests and benchmarks use to look inside the page.
window.__murmel = { graph: graphProbe, chat, view: currentView };

async function start() {
  wire();
  mountViews();
  mountModal();
  mountAi();
  mountGraph();
  // The status and the rooms are independent: ask for both at once so the first room shows sooner.
  const status = loadStatus().then(
    (answer) => { seenLastRun = answer.watcher?.last_run ?? null; },
    report, // the first poll tries again
  );
  try {
    await loadRooms();
  } finally {
    loadFont();
    await status;
    setInterval(quietly(pollTick), POLL_MS);
  }
}

quietly(start)();
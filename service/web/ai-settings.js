// The AI connection: the provider settings as the service keeps them, the settings sheet, and the
// gates a request to the assistant may meet (consent to send, the rooms the AI may read, a provider
// to use). The AI view and the graph view both ask through `withGates`.

import {
  $, api, avatar, button, closeModal, closeOwn, count, el, modal, post, quietly, toast,
} from './core.js';
import { state as chat } from './chat.js';

const LOGIN_POLL_MS = 1500;
const GATE_ROUNDS = 4;

// The settings as last read (null until then), the model lists loaded per provider and the
// provider shown in the sheet.
export const AI = {
  settings: null,
  models: {},
  sel: null,
};

const PROVIDER_GROUPS = [
  ['subscription', '구독 — 추가 비용 없음'],
  ['openrouter', 'OpenRouter'],
  ['byok', '내 API 키 (BYOK)'],
  ['local', '이 PC'],
];

const PROVIDER_HELP = {
  claude_cli: '이 PC에 로그인된 Claude Code(claude)를 창 없이 실행해 Claude 구독으로 답합니다. 앱은 구독 토큰을 보지 않고, 도구·파일 접근 없이 텍스트만 주고받습니다.',
  codex_cli: '이 PC에 로그인된 Codex CLI(codex)를 읽기 전용·기록 없음 모드로 실행해 ChatGPT 구독으로 답합니다.',
  chatgpt: '브라우저에서 ChatGPT 계정으로 로그인해 구독으로 직접 호출합니다(실험적). 토큰은 이 PC 사용자 전용 키로 암호화해 저장합니다.',
  openrouter: 'openrouter.ai 키(sk-or-…)로 여러 회사의 모델 중 고릅니다. 모델 목록과 단가를 불러옵니다.',
  anthropic: '내 Anthropic API 키(sk-ant-…)로 Claude를 직접 호출합니다.',
  openai: '내 OpenAI API 키(sk-…)로 직접 호출합니다.',
  gemini: '내 Google AI Studio 키로 Gemini를 직접 호출합니다.',
  ollama: '이 PC의 Ollama 서버를 씁니다. 대화가 외부로 나가지 않습니다.',
};

// An Ollama at an address other than this PC's own is a network provider like the others.
const REMOTE_OLLAMA_HELP = '다른 컴퓨터의 Ollama 서버를 씁니다. 고른 방의 대화가 그 서버로 전송됩니다.';

// The help text under a provider's name: what the service says about where the text goes decides
// it, not the provider's kind.
function providerHelp(p) {
  if (p.id === 'ollama' && p.local === false) return REMOTE_OLLAMA_HELP;
  return PROVIDER_HELP[p.id] ?? '';
}

const NOT_INSTALLED = {
  claude_cli: 'Claude Code를 찾지 못했습니다. 설치 후 터미널에서 claude로 로그인하세요.',
  codex_cli: 'Codex CLI를 찾지 못했습니다. 설치 후 codex login으로 로그인하세요.',
};

let loginTimer = 0;

function providers() {
  return Array.isArray(AI.settings?.providers) ? AI.settings.providers : [];
}

function providerById(id) {
  return providers().find((p) => p.id === id) ?? null;
}

export function activeProvider() {
  return AI.settings?.active ? providerById(AI.settings.active) : null;
}

function selectedRooms() {
  return Array.isArray(AI.settings?.rooms) ? AI.settings.rooms : [];
}

function act(node, name) {
  node.dataset.act = name;
  return node;
}

// ---- settings ----

export async function loadAiSettings() {
  const settings = await api('/api/ai/settings');
  if (settings && Array.isArray(settings.providers)) AI.settings = settings;
  updateBar();
  return AI.settings;
}

function updateBar() {
  const active = activeProvider();
  const chip = $('#aiConn');
  chip.querySelector('.dot').classList.toggle('on', Boolean(active));
  let text = 'AI 연결 설정';
  if (active) text = active.model ? `${active.label} · ${active.model}` : active.label;
  if (AI.settings) chip.querySelector('.text').textContent = text;
  const n = selectedRooms().length;
  const rooms = $('#aiRoomsBtn');
  rooms.textContent = n > 0 ? `분석할 방 ${n}개` : '분석할 방 고르기';
  rooms.classList.toggle('warn', n === 0);
}

// ---- settings sheet ----

export function openSheet() {
  AI.sel = AI.sel ?? AI.settings?.active ?? 'claude_cli';
  renderSheet();
  $('#aiSheet').hidden = false;
}

function closeSheet() {
  $('#aiSheet').hidden = true;
}

function providerRow(p) {
  const row = button(p.id === AI.sel ? 'prow on' : 'prow', el('span', 'radio'), el('span', 'plabel', p.label));
  row.dataset.id = p.id;
  if (p.id === AI.settings?.active) row.append(el('span', 'tag on', '사용 중'));
  if (p.installed === false) row.append(el('span', 'tag', '미설치'));
  if (p.needs_key && p.has_key) row.append(el('span', 'tag', '키 저장됨'));
  // Listed under "이 PC" by its kind, yet sending elsewhere: the row says so.
  if (p.group === 'local' && p.local === false) row.append(el('span', 'tag', '외부 전송'));
  return row;
}

function renderSheet() {
  const list = [];
  for (const [group, heading] of PROVIDER_GROUPS) {
    const rows = providers().filter((p) => p.group === group).map(providerRow);
    if (rows.length > 0) list.push(el('h4', '', heading), ...rows);
  }
  $('#aiSheet .plist').replaceChildren(...list);
  renderForm();
}

function modelOption(model) {
  let label = model.name || model.id;
  if (model.price_in !== null && model.price_in !== undefined) {
    label += ` — $${model.price_in}/$${model.price_out} /1M`;
  }
  const option = el('option');
  option.value = model.id;
  option.label = label;
  return option;
}

function loginBlock() {
  const summary = AI.settings?.chatgpt ?? {};
  const login = summary.login ?? {};
  const status = summary.connected
    ? '로그인됨' + (summary.email ? ` · ${summary.email}` : '')
    : '로그인 안 됨';
  const note = login.status === 'waiting' || login.status === 'error' ? login.message ?? '' : '';
  const line = el('div', 'login', el('span', 'lstate', status),
    act(button('', summary.connected ? '다시 로그인' : 'ChatGPT로 로그인'), 'login'));
  if (summary.connected) line.append(act(button('link', '로그아웃'), 'logout'));
  const noteLine = el('p', 'note', note);
  noteLine.id = 'aiLoginNote';
  return [line, noteLine];
}

// A text field of the form: an input of `type` and `id`, neither completed nor spell-checked.
function textInput(type, id) {
  const input = el('input');
  input.type = type;
  input.id = id;
  input.autocomplete = 'off';
  input.spellcheck = false;
  return input;
}

// Renders the form of the selected provider. `typed` keeps what the user has typed into the model
// and key fields across a re-render (a loaded model list must not lose a key being entered).
function renderForm(typed) {
  const p = providerById(AI.sel);
  const form = $('#aiForm');
  if (!form) return;
  if (!p) {
    form.replaceChildren();
    return;
  }
  const models = AI.models[p.id] ?? [];
  const active = p.id === AI.settings?.active;
  const parts = [el('h3', '', p.label), el('p', 'help', providerHelp(p)),
    el('p', 'dest', `전송 대상: ${p.destination ?? ''}`)];
  if (p.id === 'chatgpt') parts.push(...loginBlock());
  if (p.installed === false && NOT_INSTALLED[p.id]) parts.push(el('p', 'missing', NOT_INSTALLED[p.id]));
  if (p.needs_key) {
    const key = textInput('password', 'aiKey');
    key.placeholder = p.has_key ? '저장된 키 사용 중 — 바꿀 때만 입력' : '키를 붙여 넣으세요';
    parts.push(el('label', 'field', 'API 키', key));
  }
  if (p.id === 'ollama') {
    const endpoint = textInput('text', 'aiEndpoint');
    endpoint.defaultValue = p.endpoint || p.default_endpoint || '';
    parts.push(el('label', 'field', '주소', endpoint));
  }
  const model = textInput('text', 'aiModel');
  model.setAttribute('list', 'aiModelList');
  model.placeholder = p.id === 'codex_cli' ? '비우면 Codex 기본 모델' : '모델 ID';
  const datalist = el('datalist', '', ...models.map(modelOption));
  datalist.id = 'aiModelList';
  parts.push(el('label', 'field', '모델', el('span', 'with-btn', model, act(button('', '목록 불러오기'), 'models'))),
    datalist);
  const actions = el('div', 'actions', act(button('primary', active ? '저장' : '저장하고 사용'), 'save'),
    act(button('', '연결 테스트'), 'test'));
  if (p.has_key) actions.append(act(button('link', '키 삭제'), 'clear-key'));
  const result = el('p', 'result');
  result.id = 'aiResult';
  parts.push(actions, result);
  if (p.consented) {
    parts.push(el('p', 'consented', '데이터 전송 안내에 동의함 · ', act(button('link', '동의 철회'), 'revoke')));
  }
  form.replaceChildren(...parts);
  model.value = typed?.model ?? p.model ?? '';
  if (typed?.key && $('#aiKey')) $('#aiKey').value = typed.key;
}

function showResult(text, kind) {
  const line = $('#aiResult');
  if (!line) return;
  line.textContent = text;
  line.className = kind ? `result ${kind}` : 'result';
}

function formValues() {
  return {
    model: $('#aiModel')?.value.trim() ?? '',
    key: $('#aiKey')?.value.trim() ?? '',
    endpoint: $('#aiEndpoint') ? $('#aiEndpoint').value.trim() : undefined,
  };
}

function updateBody(p) {
  const { model, key, endpoint } = formValues();
  const body = { provider: p.id, model };
  if (key) body.key = key;
  if (endpoint !== undefined) body.endpoint = endpoint;
  const entry = (AI.models[p.id] ?? []).find((m) => m.id === model);
  if (entry && entry.price_in !== null && entry.price_in !== undefined) {
    body.pricing = { in: entry.price_in, out: entry.price_out };
  }
  return body;
}

async function saveProvider(p) {
  const answer = await post('/api/ai/settings', updateBody(p));
  if (!answer.ok) {
    showResult(answer.error ?? '저장하지 못했습니다.', 'bad');
    return;
  }
  AI.settings = answer;
  await loadAiSettings();
  renderSheet();
  showResult('저장했습니다.', 'ok');
  const fresh = providerById(p.id);
  if (fresh && !fresh.local && !fresh.consented) await consent(p.id);
}

async function testProvider(p) {
  const { model, key } = formValues();
  if (key || model !== (p.model ?? '') || $('#aiEndpoint')) {
    const saved = await post('/api/ai/settings', { ...updateBody(p), activate: p.id === AI.settings?.active });
    if (!saved.ok) {
      showResult(saved.error ?? '저장하지 못했습니다.', 'bad');
      return;
    }
    AI.settings = saved;
    updateBar();
  }
  showResult('테스트 중… (대화 내용은 보내지 않고 짧은 확인 문장만 보냅니다)');
  const answer = await post('/api/ai/test', { provider: p.id });
  if (answer.ok) {
    const seconds = (Number(answer.ms || 0) / 1000).toFixed(1);
    showResult(`연결됨 · ${answer.model || '기본 모델'} · 응답 "${String(answer.reply ?? '').trim()}" · ${seconds}초`, 'ok');
  } else {
    showResult(answer.error ?? '연결하지 못했습니다.', 'bad');
  }
}

async function loadModels(p) {
  const { model, key, endpoint } = formValues();
  showResult('모델 목록을 불러오는 중…');
  const body = { provider: p.id };
  if (key) body.key = key;
  if (endpoint !== undefined) body.endpoint = endpoint;
  const answer = await post('/api/ai/models', body);
  if (!answer.ok) {
    showResult(answer.error ?? '모델 목록을 불러오지 못했습니다.', 'bad');
    return;
  }
  AI.models[p.id] = Array.isArray(answer.models) ? answer.models : [];
  renderForm({ model, key });
  showResult(`모델 ${AI.models[p.id].length}개 — 모델 칸을 눌러 고르세요.`);
}

function storeAndRender(answer) {
  if (answer?.ok && Array.isArray(answer.providers)) {
    AI.settings = answer;
    updateBar();
  }
  renderSheet();
}

async function signIn() {
  const answer = await post('/api/ai/oauth/login');
  const note = $('#aiLoginNote');
  if (note) note.textContent = answer.ok ? '브라우저에서 로그인하세요. 끝나면 여기로 돌아옵니다.' : answer.error ?? '';
  clearInterval(loginTimer);
  loginTimer = setInterval(quietly(async () => {
    const summary = await api('/api/ai/oauth/status');
    if (summary?.login?.status === 'waiting') return;
    clearInterval(loginTimer);
    if (AI.settings) AI.settings.chatgpt = summary;
    const typed = $('#aiForm') ? formValues() : undefined;
    renderForm(typed);
    const after = $('#aiLoginNote');
    if (after) after.textContent = summary?.login?.message ?? '';
  }), LOGIN_POLL_MS);
}

async function formAction(name) {
  const p = providerById(AI.sel);
  if (!p) return;
  if (name === 'save') await saveProvider(p);
  else if (name === 'test') await testProvider(p);
  else if (name === 'models') await loadModels(p);
  else if (name === 'clear-key') {
    storeAndRender(await post('/api/ai/settings', { provider: p.id, clear_key: true, activate: false }));
  } else if (name === 'revoke') {
    storeAndRender(await post('/api/ai/consent', { provider: p.id, accept: false }));
  } else if (name === 'login') await signIn();
  else if (name === 'logout') {
    await post('/api/ai/oauth/logout');
    await loadAiSettings();
    renderSheet();
  }
}

// ---- consent and rooms ----

// Asks the user to agree to sending the chosen rooms to `providerId`; resolves to the answer.
export function consent(providerId) {
  const p = providerById(providerId) ?? activeProvider();
  const label = p?.label ?? '';
  let resolve;
  const answered = new Promise((done) => { resolve = done; });
  const agreeBox = el('input');
  agreeBox.type = 'checkbox';
  agreeBox.id = 'aiAgree';
  const cancel = act(button('', '취소'), 'cancel');
  const agree = act(button('primary', '동의하고 계속'), 'agree');
  agree.disabled = true;
  const { shown } = modal([
    el('h2', '', '대화 원문이 외부 AI로 전송됩니다'),
    el('p', '', 'AI 답변과 그래프 추출을 위해, ', el('b', '', '내가 고른 대화방'),
      '의 메시지 원문(보낸 사람·시각·내용)을 ', el('em', 'accent', p?.destination ?? ''), '로 보냅니다.'),
    el('ul', '',
      el('li', '', '고르지 않은 방은 보내지 않습니다. 처음에는 고른 방이 없습니다.'),
      el('li', '', `보낸 내용은 ${label} 쪽 약관과 보관 정책을 따릅니다.`),
      el('li', '', '연결 테스트는 대화 없이 짧은 확인 문장만 보냅니다.'),
      el('li', '', 'AI 연결 설정에서 언제든 동의를 철회할 수 있습니다.')),
    el('label', 'check', agreeBox, ` 이해했고, 고른 방의 대화를 ${label}로 보내는 데 동의합니다`),
    el('div', 'actions', cancel, agree),
  ], () => resolve(false));
  agreeBox.addEventListener('change', (event) => {
    agree.disabled = !event.target.checked;
  });
  cancel.addEventListener('click', closeModal);
  agree.addEventListener('click', quietly(async () => {
    agree.disabled = true;
    const answer = await post('/api/ai/consent', { provider: p?.id, accept: true });
    if (answer.ok && Array.isArray(answer.providers)) {
      AI.settings = answer;
      updateBar();
    }
    // Settled first: closing a dialog that has its answer refuses nothing.
    resolve(Boolean(answer.ok));
    closeOwn(shown);
    if (!$('#aiSheet').hidden) renderSheet();
  }));
  return answered;
}

function roomRow(room, chosen) {
  const title = room.title ?? room.slug;
  const box = el('input');
  box.type = 'checkbox';
  box.value = room.slug;
  box.checked = chosen.has(room.slug);
  return el('label', 'roomrow', box, avatar(title),
    el('span', 'rtext', el('b', '', title), el('small', '', `${count(room.message_count)}개 메시지`)));
}

// Asks which rooms the AI may read; resolves to true when at least one was saved.
function pickRooms() {
  const chosen = new Set(selectedRooms());
  const rows = chat.rooms.map((room) => roomRow(room, chosen));
  let resolve;
  const answered = new Promise((done) => { resolve = done; });
  const none = act(button('link', '모두 해제'), 'none');
  const cancel = act(button('', '취소'), 'cancel');
  const save = act(button('primary', '저장'), 'save');
  const { card, shown } = modal([
    el('h2', '', 'AI가 읽을 대화방'),
    el('p', '', '고른 방의 대화만 질문의 근거로 쓰고, 그래프 AI 추출에 보냅니다. 나머지 방은 이 PC를 떠나지 않습니다.'),
    el('div', 'roomlist', ...(rows.length > 0 ? rows : [el('p', 'note', '아직 쌓인 대화방이 없습니다.')])),
    el('div', 'actions', none, cancel, save),
  ], () => resolve(false));
  const boxes = () => [...card.querySelectorAll('.roomlist input[type="checkbox"]')];
  none.addEventListener('click', () => {
    for (const box of boxes()) box.checked = false;
  });
  cancel.addEventListener('click', closeModal);
  save.addEventListener('click', quietly(async () => {
    save.disabled = true;
    const rooms = boxes().filter((box) => box.checked).map((box) => box.value);
    const answer = await post('/api/ai/rooms', { rooms });
    if (!answer.ok) {
      closeOwn(shown);
      toast(answer.error ?? '방을 저장하지 못했습니다.');
      return;
    }
    await loadAiSettings();
    // Settled first: closing a dialog that has its answer refuses nothing.
    resolve(rooms.length > 0);
    closeOwn(shown);
  }));
  return answered;
}

// Runs `fn` (a request to the assistant) and, while it is refused for want of consent, of chosen
// rooms or of a provider, asks the user and tries again.
export async function withGates(fn) {
  for (let round = 0; round < GATE_ROUNDS; round += 1) {
    const answer = await fn();
    if (answer?.ok) return answer;
    const error = String(answer?.error ?? '');
    if (error === 'consent_required') {
      if (!(await consent(answer.provider))) return { ...answer, gated: true };
    } else if (error.includes('대화방을 먼저 고르세요') || error.includes('방을 다시 고르세요')) {
      if (!(await pickRooms())) return { ...answer, gated: true };
    } else if (error.includes('AI 연결을 설정') || error.includes('키를 먼저 저장')) {
      await loadAiSettings();
      openSheet();
      return answer;
    } else {
      return answer;
    }
  }
  return { ok: false, error: '중단했습니다.' };
}

export function mountAiSettings() {
  $('#aiConn').addEventListener('click', openSheet);
  $('#aiRoomsBtn').addEventListener('click', quietly(pickRooms));
  $('#aiSheet').addEventListener('click', (event) => {
    if (event.target === event.currentTarget) {
      closeSheet();
      return;
    }
    const row = event.target.closest('.prow[data-id]');
    if (row) {
      AI.sel = row.dataset.id;
      renderSheet();
      return;
    }
    const action = event.target.closest('[data-act]');
    if (!action) return;
    if (action.dataset.act === 'close') closeSheet();
    else quietly(formAction)(action.dataset.act);
  });
}

// The AI view: provider settings, consent, the rooms the AI may read, and questions answered
// with numbered citations; and the switcher between the page's three views. Loaded after app.js,
// in the same global scope, and using its page functions.

'use strict';

const AI_POLL_MS = 220;
const LOGIN_POLL_MS = 1500;
const HISTORY_TURNS = 6;
const GATE_ROUNDS = 4;
const FLASH_MS = 2400;
const MAX_OLDER_PAGES = 40;
const INPUT_MAX_PX = 160;

const AI = {
  settings: null,
  view: 'chat',
  log: [],
  job: null,
  models: {},
  sel: null,
  saved: null,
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

const SUGGESTIONS = [
  '이번 주에 잡힌 약속 정리해줘',
  '누가 무엇을 맡기로 했어?',
  '마감이 가까운 일은?',
  '고객사 미팅 장소랑 준비할 것',
];

const VIEW_TITLES = {
  ai: ['AI에게 묻기', '고른 방의 대화를 찾아 근거와 함께 답합니다'],
  graph: ['컨텍스트 그래프', '사람·방·일정·할 일·장소와 그 근거 메시지'],
};

let loginTimer = 0;
// True from a question's send until its job has ended, gates included: a second Enter while the
// consent or room dialog is open must not send the question twice.
let asking = false;

// ---- service calls ----

async function aiGet(path) {
  const response = await fetch(path, { headers: { 'X-Murmel': 'ui' } });
  return response.json();
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function providers() {
  return Array.isArray(AI.settings?.providers) ? AI.settings.providers : [];
}

function providerById(id) {
  return providers().find((p) => p.id === id) ?? null;
}

function activeProvider() {
  return AI.settings?.active ? providerById(AI.settings.active) : null;
}

function selectedRooms() {
  return Array.isArray(AI.settings?.rooms) ? AI.settings.rooms : [];
}

// ---- views ----

function setView(v) {
  if (v === AI.view) return;
  if (AI.view === 'chat') {
    AI.saved = [$('#roomTitle').textContent, $('#roomMeta').textContent];
  }
  AI.view = v;
  for (const tab of document.querySelectorAll('.views button')) {
    const on = tab.dataset.view === v;
    tab.classList.toggle('on', on);
    tab.setAttribute('aria-selected', String(on));
  }
  $('#thread').hidden = v !== 'chat';
  $('#aiView').hidden = v !== 'ai';
  $('#graphView').hidden = v !== 'graph';
  document.querySelector('.app').classList.toggle('xwide', v !== 'chat');
  if (v === 'chat') {
    if (AI.saved) {
      $('#roomTitle').textContent = AI.saved[0];
      $('#roomMeta').textContent = AI.saved[1];
    }
    return;
  }
  $('#roomTitle').textContent = VIEW_TITLES[v][0];
  $('#roomMeta').textContent = VIEW_TITLES[v][1];
  if (v === 'ai') {
    quietly(loadAiSettings)();
    setTimeout(() => $('#aiQ').focus(), 50);
  } else if (typeof Graph !== 'undefined') {
    quietly(() => Graph.show())();
  }
}

// ---- settings ----

async function loadAiSettings() {
  const settings = await aiGet('/api/ai/settings');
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

function openSheet() {
  AI.sel = AI.sel ?? AI.settings?.active ?? 'claude_cli';
  renderSheet();
  $('#aiSheet').hidden = false;
}

function closeSheet() {
  $('#aiSheet').hidden = true;
}

function providerRow(p) {
  const tags = [];
  if (p.id === AI.settings?.active) tags.push('<span class="tag on">사용 중</span>');
  if (p.installed === false) tags.push('<span class="tag">미설치</span>');
  if (p.needs_key && p.has_key) tags.push('<span class="tag">키 저장됨</span>');
  // Listed under "이 PC" by its kind, yet sending elsewhere: the row says so.
  if (p.group === 'local' && p.local === false) tags.push('<span class="tag">외부 전송</span>');
  return `<button type="button" class="prow${p.id === AI.sel ? ' on' : ''}" data-id="${esc(p.id)}">` +
    `<span class="radio"></span><span class="plabel">${esc(p.label)}</span>${tags.join('')}</button>`;
}

function renderSheet() {
  const list = PROVIDER_GROUPS.map(([group, heading]) => {
    const rows = providers().filter((p) => p.group === group).map(providerRow).join('');
    return rows ? `<h4>${esc(heading)}</h4>${rows}` : '';
  }).join('');
  $('#aiSheet').innerHTML =
    '<div class="sheet-card">' +
    '<header><b>AI 연결</b><button type="button" class="link" data-act="close">닫기</button></header>' +
    `<div class="sheet-body"><nav class="plist">${list}</nav><div class="pform" id="aiForm"></div></div>` +
    '<footer>API 키는 이 PC 사용자 전용 키로 암호화해 이 PC에만 저장합니다. 화면·로그로 다시 나오지 않습니다.</footer>' +
    '</div>';
  renderForm();
}

function modelOption(model) {
  let label = model.name || model.id;
  if (model.price_in !== null && model.price_in !== undefined) {
    label += ` — $${model.price_in}/$${model.price_out} /1M`;
  }
  return `<option value="${esc(model.id)}" label="${esc(label)}"></option>`;
}

function loginBlock() {
  const summary = AI.settings?.chatgpt ?? {};
  const login = summary.login ?? {};
  const status = summary.connected
    ? '로그인됨' + (summary.email ? ` · ${summary.email}` : '')
    : '로그인 안 됨';
  const note = login.status === 'waiting' || login.status === 'error' ? login.message ?? '' : '';
  return '<div class="login">' +
    `<span class="lstate">${esc(status)}</span>` +
    `<button type="button" data-act="login">${summary.connected ? '다시 로그인' : 'ChatGPT로 로그인'}</button>` +
    (summary.connected ? '<button type="button" class="link" data-act="logout">로그아웃</button>' : '') +
    `</div><p class="note" id="aiLoginNote">${esc(note)}</p>`;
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
  let html = `<h3>${esc(p.label)}</h3><p class="help">${esc(providerHelp(p))}</p>` +
    `<p class="dest">전송 대상: ${esc(p.destination)}</p>`;
  if (p.id === 'chatgpt') html += loginBlock();
  if (p.installed === false && NOT_INSTALLED[p.id]) {
    html += `<p class="missing">${esc(NOT_INSTALLED[p.id])}</p>`;
  }
  if (p.needs_key) {
    const placeholder = p.has_key ? '저장된 키 사용 중 — 바꿀 때만 입력' : '키를 붙여 넣으세요';
    html += '<label class="field">API 키<input type="password" id="aiKey" autocomplete="off" ' +
      `spellcheck="false" placeholder="${esc(placeholder)}"></label>`;
  }
  if (p.id === 'ollama') {
    html += '<label class="field">주소<input type="text" id="aiEndpoint" autocomplete="off" ' +
      `spellcheck="false" value="${esc(p.endpoint || p.default_endpoint)}"></label>`;
  }
  const placeholder = p.id === 'codex_cli' ? '비우면 Codex 기본 모델' : '모델 ID';
  html += '<label class="field">모델<span class="with-btn">' +
    `<input type="text" id="aiModel" list="aiModelList" autocomplete="off" spellcheck="false" placeholder="${esc(placeholder)}">` +
    '<button type="button" data-act="models">목록 불러오기</button></span></label>' +
    `<datalist id="aiModelList">${models.map(modelOption).join('')}</datalist>`;
  html += '<div class="actions">' +
    `<button type="button" class="primary" data-act="save">${active ? '저장' : '저장하고 사용'}</button>` +
    '<button type="button" data-act="test">연결 테스트</button>' +
    (p.has_key ? '<button type="button" class="link" data-act="clear-key">키 삭제</button>' : '') +
    '</div><p class="result" id="aiResult"></p>';
  if (p.consented) {
    html += '<p class="consented">데이터 전송 안내에 동의함 · ' +
      '<button type="button" class="link" data-act="revoke">동의 철회</button></p>';
  }
  form.innerHTML = html;
  // Values go in as properties, never into the markup.
  $('#aiModel').value = typed?.model ?? p.model ?? '';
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
    const summary = await aiGet('/api/ai/oauth/status');
    if (summary?.login?.status === 'waiting') return;
    clearInterval(loginTimer);
    if (AI.settings) AI.settings.chatgpt = summary;
    const typed = $('#aiForm') ? formValues() : undefined;
    renderForm(typed);
    const after = $('#aiLoginNote');
    if (after) after.textContent = summary?.login?.message ?? '';
  }), LOGIN_POLL_MS);
}

async function formAction(act) {
  const p = providerById(AI.sel);
  if (!p) return;
  if (act === 'save') await saveProvider(p);
  else if (act === 'test') await testProvider(p);
  else if (act === 'models') await loadModels(p);
  else if (act === 'clear-key') {
    storeAndRender(await post('/api/ai/settings', { provider: p.id, clear_key: true, activate: false }));
  } else if (act === 'revoke') {
    storeAndRender(await post('/api/ai/consent', { provider: p.id, accept: false }));
  } else if (act === 'login') await signIn();
  else if (act === 'logout') {
    await post('/api/ai/oauth/logout');
    await loadAiSettings();
    renderSheet();
  }
}

// ---- modal, consent and rooms ----

// What ends the question of the dialog on show when it is closed without an answer (by its
// backdrop, or by another dialog taking its place); null for dialogs that ask nothing.
let modalDismissed = null;
// Counts the dialogs shown, so that an answer arriving late closes only its own dialog.
let modalShown = 0;

function modal(html, onDismiss) {
  settleModal();
  const card = $('#aiModal .card');
  card.innerHTML = html;
  $('#aiModal').hidden = false;
  modalDismissed = onDismiss ?? null;
  modalShown += 1;
  return card;
}

function closeModal() {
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

function consent(providerId) {
  const p = providerById(providerId) ?? activeProvider();
  const label = p?.label ?? '';
  let resolve;
  const answered = new Promise((done) => { resolve = done; });
  const card = modal(
    '<h2>대화 원문이 외부 AI로 전송됩니다</h2>' +
    '<p>AI 답변과 그래프 추출을 위해, <b>내가 고른 대화방</b>의 메시지 원문(보낸 사람·시각·내용)을 ' +
    `<em class="accent">${esc(p?.destination ?? '')}</em>로 보냅니다.</p>` +
    '<ul>' +
    '<li>고르지 않은 방은 보내지 않습니다. 처음에는 고른 방이 없습니다.</li>' +
    `<li>보낸 내용은 ${esc(label)} 쪽 약관과 보관 정책을 따릅니다.</li>` +
    '<li>연결 테스트는 대화 없이 짧은 확인 문장만 보냅니다.</li>' +
    '<li>AI 연결 설정에서 언제든 동의를 철회할 수 있습니다.</li>' +
    '</ul>' +
    `<label class="check"><input type="checkbox" id="aiAgree"> 이해했고, 고른 방의 대화를 ${esc(label)}로 보내는 데 동의합니다</label>` +
    '<div class="actions"><button type="button" data-act="cancel">취소</button>' +
    '<button type="button" class="primary" data-act="agree" disabled>동의하고 계속</button></div>',
    () => resolve(false));
  const shown = modalShown;
  const agree = card.querySelector('[data-act="agree"]');
  card.querySelector('#aiAgree').addEventListener('change', (event) => {
    agree.disabled = !event.target.checked;
  });
  card.querySelector('[data-act="cancel"]').addEventListener('click', closeModal);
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

// Closes dialog number `shown` unless it has been closed or another has taken its place meanwhile.
function closeOwn(shown) {
  if (shown === modalShown && !$('#aiModal').hidden) closeModal();
}

function pickRooms() {
  const chosen = new Set(selectedRooms());
  const rows = state.rooms.map((room) => {
    const title = room.title ?? room.slug;
    return '<label class="roomrow">' +
      `<input type="checkbox" value="${esc(room.slug)}"${chosen.has(room.slug) ? ' checked' : ''}>` +
      `<span class="avatar" style="background:${colorFor(title)}">${esc(initial(title))}</span>` +
      `<span class="rtext"><b>${esc(title)}</b><small>${count(room.message_count)}개 메시지</small></span>` +
      '</label>';
  }).join('');
  let resolve;
  const answered = new Promise((done) => { resolve = done; });
  const card = modal(
    '<h2>AI가 읽을 대화방</h2>' +
    '<p>고른 방의 대화만 질문의 근거로 쓰고, 그래프 AI 추출에 보냅니다. 나머지 방은 이 PC를 떠나지 않습니다.</p>' +
    `<div class="roomlist">${rows || '<p class="note">아직 쌓인 대화방이 없습니다.</p>'}</div>` +
    '<div class="actions"><button type="button" class="link" data-act="none">모두 해제</button>' +
    '<button type="button" data-act="cancel">취소</button>' +
    '<button type="button" class="primary" data-act="save">저장</button></div>',
    () => resolve(false));
  const shown = modalShown;
  const boxes = () => [...card.querySelectorAll('.roomlist input[type="checkbox"]')];
  card.querySelector('[data-act="none"]').addEventListener('click', () => {
    for (const box of boxes()) box.checked = false;
  });
  card.querySelector('[data-act="cancel"]').addEventListener('click', closeModal);
  const save = card.querySelector('[data-act="save"]');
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

async function withGates(fn) {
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

// ---- asking ----

function showSending(running) {
  $('#aiSend').hidden = running;
  $('#aiStop').hidden = !running;
}

function resizeInput() {
  const q = $('#aiQ');
  q.style.height = 'auto';
  q.style.height = `${Math.min(INPUT_MAX_PX, q.scrollHeight)}px`;
}

function metaLine(meta) {
  let line = meta.provider ?? '';
  if (meta.model) line += ` · ${meta.model}`;
  if (meta.usage) {
    line += ` · 입력 ${count(meta.usage.input_tokens)} / 출력 ${count(meta.usage.output_tokens)} 토큰`;
  }
  if (Number(meta.ms)) line += ` · ${(Number(meta.ms) / 1000).toFixed(1)}초`;
  return line;
}

async function ask() {
  const question = $('#aiQ').value.trim();
  if (!question || AI.job || asking) return;
  asking = true;
  try {
    if (!AI.settings) await loadAiSettings();
    if (!activeProvider()) {
      openSheet();
      toast('먼저 AI 연결을 고르세요');
      return;
    }
    const history = AI.log.filter((turn) => turn.text && !turn.error).slice(-HISTORY_TURNS)
      .map((turn) => ({ role: turn.role, text: turn.text }));
    const answer = await withGates(() => post('/api/ai/chat', { question, history }));
    if (!answer.ok) {
      // A dialog the user closed needs no message on top.
      if (!answer.gated) toast(answer.error ?? '질문을 보내지 못했습니다.');
      return;
    }
    $('#aiQ').value = '';
    resizeInput();
    const turn = { role: 'assistant', text: '', sources: [], done: false, cited: [] };
    AI.log.push({ role: 'user', text: question }, turn);
    AI.job = answer.job;
    showSending(true);
    renderLog();
    try {
      await follow(AI.job, turn);
    } finally {
      // A poll that failed outright leaves no turn waiting forever behind its typing dots.
      if (!turn.done) {
        turn.done = true;
        turn.error = turn.error ?? '답을 받지 못했습니다.';
      }
      AI.job = null;
      showSending(false);
      renderLog();
    }
  } finally {
    asking = false;
  }
}

async function follow(job, turn) {
  let offset = 0;
  for (;;) {
    await sleep(AI_POLL_MS);
    const view = await aiGet(`/api/ai/jobs/${encodeURIComponent(job)}?from=${offset}`);
    if (!view?.ok) {
      turn.done = true;
      turn.error = view?.error ?? '답을 받지 못했습니다.';
      return;
    }
    const meta = view.meta ?? {};
    if (Array.isArray(meta.sources)) turn.sources = meta.sources;
    if (view.delta) {
      turn.text += view.delta;
      offset = view.offset;
      renderLog();
    }
    if (view.status !== 'running') {
      turn.done = true;
      turn.cited = Array.isArray(meta.cited) ? meta.cited : [];
      if (view.status === 'error') turn.error = view.error ?? '';
      else if (view.status === 'cancelled') turn.error = '중지했습니다.';
      turn.meta = metaLine(meta);
      return;
    }
  }
}

// ---- rendering the conversation ----

const CITATION_GROUP = /[[(](\s*m:\d+\s*,?)+[\])]/g;

// The answer as HTML: escaped text with numbered citation buttons, bold spans, list items and
// headings. Citations become placeholders first, so nothing later can touch a button's markup.
// Only an id among the answer's sources becomes a button: one the model made up leads nowhere, so
// it stays as written.
function renderAnswer(text, sources) {
  const byId = new Map((sources ?? []).map((s) => [String(s.id), s]));
  const numbers = new Map();
  const buttons = [];
  let html = esc(text).replace(CITATION_GROUP, (group) => {
    const ids = [...group.matchAll(/m:(\d+)/g)].map((m) => m[1]);
    if (!ids.some((id) => byId.has(id))) return group;
    let out = '';
    for (const id of ids) {
      const source = byId.get(id);
      if (!source) {
        out += `[m:${id}]`;
        continue;
      }
      if (!numbers.has(id)) numbers.set(id, numbers.size + 1);
      const tip = `${source.room} · ${source.sender}: ${source.body}`;
      buttons.push(`<button type="button" class="cite" data-id="${id}" title="${esc(tip)}">${numbers.get(id)}</button>`);
      out += `\u0000${buttons.length - 1}\u0000`;
    }
    return out;
  });
  html = html.replace(/\*\*([^\n]+?)\*\*/g, '<b>$1</b>');
  let out = '';
  let inList = false;
  for (const line of html.split('\n')) {
    const item = /^\s*(?:[-*•]|\d+\.)\s+(.*)$/.exec(line);
    if (item) {
      if (!inList) out += '<ul>';
      inList = true;
      out += `<li>${item[1]}</li>`;
      continue;
    }
    if (inList) out += '</ul>';
    inList = false;
    const heading = /^\s*#{1,4}\s+(.*)$/.exec(line);
    if (heading) out += `<p class="h">${heading[1]}</p>`;
    else if (line.trim()) out += `<p>${line}</p>`;
  }
  if (inList) out += '</ul>';
  return out.replace(/\u0000(\d+)\u0000/g, (_, n) => buttons[Number(n)]);
}

function sourceRow(source, cited) {
  const when = source.sent_at ? `${fmtDay(source.sent_at)} ${fmtTime(source.sent_at)}` : '';
  return `<button type="button" class="src${cited ? ' cited' : ''}" data-id="${esc(source.id)}">` +
    `<b>${esc(source.room)}</b><span class="who">${esc(source.sender)}</span>` +
    `<span class="when">${esc(when)}</span><span class="sbody">${esc(source.body)}</span></button>`;
}

function sourcesBlock(turn) {
  const cited = new Set((turn.cited ?? []).map(String));
  const first = turn.sources.filter((s) => cited.has(String(s.id)));
  const rest = turn.sources.filter((s) => !cited.has(String(s.id)));
  let html = `<div class="sources"><div class="shead">근거 메시지 ${first.length}개</div>`;
  html += first.map((s) => sourceRow(s, true)).join('');
  if (rest.length > 0) {
    html += `<details><summary>참고한 다른 메시지 ${rest.length}개</summary>` +
      rest.map((s) => sourceRow(s, false)).join('') + '</details>';
  }
  return html + '</div>';
}

function renderTurn(turn) {
  if (turn.role === 'user') {
    return `<div class="turn user"><div class="ububble">${esc(turn.text)}</div></div>`;
  }
  let html = '<div class="turn assistant"><div class="abubble">';
  html += turn.text ? renderAnswer(turn.text, turn.sources)
    : (turn.done ? '' : '<span class="typing"><i></i><i></i><i></i></span>');
  html += '</div>';
  if (turn.error) html += `<p class="result bad">${esc(turn.error)}</p>`;
  if (turn.done && turn.sources?.length) html += sourcesBlock(turn);
  if (turn.done && turn.meta) html += `<p class="ameta">${esc(turn.meta)}</p>`;
  return html + '</div>';
}

function renderLog() {
  const log = $('#aiLog');
  if (AI.log.length === 0) {
    log.innerHTML = '<div class="aiempty"><h2>내 대화에 물어보기</h2>' +
      '<p>고른 대화방에서 관련 메시지와 그래프 이웃을 찾아 AI가 답하고, 근거 메시지를 번호로 붙입니다. 번호를 누르면 그 메시지로 갑니다.</p>' +
      `<div class="chips">${SUGGESTIONS.map((s) => `<button type="button" class="chip" data-q="${esc(s)}">${esc(s)}</button>`).join('')}</div></div>`;
    return;
  }
  log.innerHTML = AI.log.map(renderTurn).join('');
  log.scrollTop = log.scrollHeight;
}

// ---- jumping to a message ----

async function gotoMessage(id, slug) {
  const wanted = String(id);
  if (!slug) {
    for (const turn of AI.log) {
      const source = (turn.sources ?? []).find((s) => String(s.id) === wanted);
      if (source?.slug) {
        slug = source.slug;
        break;
      }
    }
  }
  if (!slug && typeof Graph !== 'undefined' && Graph.slugOf) slug = Graph.slugOf(id);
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

// ---- mounting ----

function mountAi() {
  const tabs = el('div', 'views');
  tabs.setAttribute('role', 'tablist');
  for (const [view, label] of [['chat', '대화'], ['ai', 'AI'], ['graph', '그래프']]) {
    const tab = el('button', view === 'chat' ? 'on' : '', label);
    tab.type = 'button';
    tab.dataset.view = view;
    tab.setAttribute('role', 'tab');
    tab.setAttribute('aria-selected', String(view === 'chat'));
    tab.addEventListener('click', () => setView(view));
    tabs.append(tab);
  }
  const actions = document.querySelector('.head-actions');
  actions.insertBefore(tabs, actions.firstChild);

  const stage = document.querySelector('main.stage');
  const view = el('section', 'xview');
  view.id = 'aiView';
  view.hidden = true;
  view.innerHTML =
    '<div class="aibar">' +
    '<button type="button" class="chip" id="aiConn"><span class="dot"></span><span class="text">AI 연결 안 됨</span></button>' +
    '<button type="button" class="chip" id="aiRoomsBtn">분석할 방 고르기</button>' +
    '<span class="note">고른 방의 대화만 AI로 보냅니다</span></div>' +
    '<div class="ailog" id="aiLog"></div>' +
    '<form class="aiinput" id="aiInput">' +
    '<textarea id="aiQ" rows="1" placeholder="대화에 대해 물어보세요 — 예: 다음주 고객사 미팅 언제고 누가 준비해?"></textarea>' +
    '<button type="submit" class="primary" id="aiSend">보내기</button>' +
    '<button type="button" id="aiStop" hidden>중지</button></form>' +
    '<div class="sheet" id="aiSheet" hidden></div>';
  const graph = el('section', 'xview');
  graph.id = 'graphView';
  graph.hidden = true;
  stage.append(view, graph);

  const overlay = el('div', 'modal');
  overlay.id = 'aiModal';
  overlay.hidden = true;
  overlay.append(el('div', 'card'));
  document.body.append(overlay);

  $('#aiConn').addEventListener('click', openSheet);
  $('#aiRoomsBtn').addEventListener('click', quietly(pickRooms));
  $('#aiInput').addEventListener('submit', (event) => {
    event.preventDefault();
    quietly(ask)();
  });
  $('#aiQ').addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    quietly(ask)();
  });
  $('#aiQ').addEventListener('input', resizeInput);
  $('#aiStop').addEventListener('click', quietly(async () => {
    if (AI.job !== null) await post(`/api/ai/jobs/${encodeURIComponent(AI.job)}/cancel`);
  }));
  $('#aiLog').addEventListener('click', (event) => {
    const chip = event.target.closest('.chip[data-q]');
    if (chip) {
      $('#aiQ').value = chip.dataset.q;
      quietly(ask)();
      return;
    }
    const target = event.target.closest('.cite[data-id], .src[data-id]');
    if (target) quietly(gotoMessage)(target.dataset.id);
  });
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
  // Caught before the room list's own handler: opening a room from another view shows the thread.
  $('#rooms').addEventListener('click', () => setView('chat'), true);
  $('#q').addEventListener('input', () => setView('chat'));
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay) closeModal();
  });

  const routes = document.querySelector('ul.routes');
  if (routes) {
    for (const [route, caption] of [
      ['GET /api/v1/graph', '컨텍스트 그래프 (노드·관계)'],
      ['GET /api/v1/graph/entities?type=&q=', '엔티티 검색'],
      ['GET /api/v1/graph/entities/{id}', '이웃·근거 메시지'],
    ]) {
      const item = el('li');
      item.append(el('code', '', route), el('span', '', caption));
      routes.append(item);
    }
  }
  renderLog();
}

mountAi();
// Asked for once the page is idle: at load the first room's messages have the connections first.
(window.requestIdleCallback ?? ((fn) => setTimeout(fn, 0)))(quietly(loadAiSettings), { timeout: 2000 });

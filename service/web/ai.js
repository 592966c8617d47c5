// The AI view: questions about the chosen rooms, answered as a stream with numbered citations that
// lead to their messages. The connection, consent and rooms it asks through live in ai-settings.js.

import {
  $, button, count, el, followJob, messageCard, post, quietly, toast,
} from './core.js';
import { AI, activeProvider, loadAiSettings, mountAiSettings, openSheet, withGates } from './ai-settings.js';
import { openMessage } from './chat.js';
import { registerView } from './views.js';

const AI_POLL_MS = 220;
const HISTORY_TURNS = 6;
const INPUT_MAX_PX = 160;
const FOCUS_DELAY_MS = 50;

const SUGGESTIONS = [
  '이번 주에 잡힌 약속 정리해줘',
  '누가 무엇을 맡기로 했어?',
  '마감이 가까운 일은?',
  '고객사 미팅 장소랑 준비할 것',
];

// The conversation shown, and the job of the answer on its way (null when none).
const talk = {
  log: [],
  job: null,
};

// True from a question's send until its job has ended, gates included: a second Enter while the
// consent or room dialog is open must not send the question twice.
let asking = false;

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
  if (!question || talk.job || asking) return;
  asking = true;
  try {
    if (!AI.settings) await loadAiSettings();
    if (!activeProvider()) {
      openSheet();
      toast('먼저 AI 연결을 고르세요');
      return;
    }
    const history = talk.log.filter((turn) => turn.text && !turn.error).slice(-HISTORY_TURNS)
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
    talk.log.push({ role: 'user', text: question }, turn);
    talk.job = answer.job;
    showSending(true);
    renderLog();
    try {
      await follow(talk.job, turn);
    } finally {
      // A poll that failed outright leaves no turn waiting forever behind its typing dots.
      if (!turn.done) {
        turn.done = true;
        turn.error = turn.error ?? '답을 받지 못했습니다.';
      }
      talk.job = null;
      showSending(false);
      renderLog();
    }
  } finally {
    asking = false;
  }
}

// Reads the answer's text as it streams in, from where the last read ended.
async function follow(job, turn) {
  let offset = 0;
  await followJob(job, {
    everyMs: AI_POLL_MS,
    from: () => `?from=${offset}`,
    onView(view) {
      if (!view?.ok) {
        turn.done = true;
        turn.error = view?.error ?? '답을 받지 못했습니다.';
        return true;
      }
      const meta = view.meta ?? {};
      if (Array.isArray(meta.sources)) turn.sources = meta.sources;
      if (view.delta) {
        turn.text += view.delta;
        offset = view.offset;
        renderLog();
      }
      if (view.status === 'running') return false;
      turn.done = true;
      turn.cited = Array.isArray(meta.cited) ? meta.cited : [];
      if (view.status === 'error') turn.error = view.error ?? '';
      else if (view.status === 'cancelled') turn.error = '중지했습니다.';
      turn.meta = metaLine(meta);
      return true;
    },
  });
}

// ---- rendering the conversation ----

const CITATION_GROUP = /[[(](\s*m:\d+\s*,?)+[\])]/g;
// Marks put into the answer's text before it is split into lines: a citation button's number, and
// the start and end of a bold span. None of them can be mistaken for a list or heading mark.
const CITE_MARK = '\u0000';
const BOLD_OPEN = '\u0001';
const BOLD_CLOSE = '\u0002';
const INLINE_MARKS = /(\u0000\d+\u0000|\u0001|\u0002)/;

// A line's text as nodes: bold spans and citation buttons in place of their marks.
function inline(text, buttons) {
  const root = document.createDocumentFragment();
  const open = [root];
  for (const piece of text.split(INLINE_MARKS)) {
    const into = open[open.length - 1];
    if (piece === BOLD_OPEN) {
      const bold = el('b');
      into.append(bold);
      open.push(bold);
    } else if (piece === BOLD_CLOSE) {
      if (open.length > 1) open.pop();
    } else if (piece.startsWith(CITE_MARK)) {
      into.append(buttons[Number(piece.slice(1, -1))]);
    } else if (piece) {
      into.append(piece);
    }
  }
  return root;
}

// The answer as nodes: its text with numbered citation buttons, bold spans, list items and
// headings. Citations become marks first, so nothing later can touch a button. Only an id among the
// answer's sources becomes a button: one the model made up leads nowhere, so it stays as written.
function renderAnswer(text, sources) {
  const byId = new Map((sources ?? []).map((s) => [String(s.id), s]));
  const numbers = new Map();
  const buttons = [];
  let marked = String(text).replace(CITATION_GROUP, (group) => {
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
      const cite = button('cite', String(numbers.get(id)));
      cite.dataset.id = id;
      cite.title = `${source.room} · ${source.sender}: ${source.body}`;
      buttons.push(cite);
      out += `${CITE_MARK}${buttons.length - 1}${CITE_MARK}`;
    }
    return out;
  });
  marked = marked.replace(/\*\*([^\n]+?)\*\*/g, `${BOLD_OPEN}$1${BOLD_CLOSE}`);
  const out = [];
  let list = null;
  for (const line of marked.split('\n')) {
    const item = /^\s*(?:[-*•]|\d+\.)\s+(.*)$/.exec(line);
    if (item) {
      if (!list) out.push((list = el('ul')));
      list.append(el('li', '', inline(item[1], buttons)));
      continue;
    }
    list = null;
    const heading = /^\s*#{1,4}\s+(.*)$/.exec(line);
    if (heading) out.push(el('p', 'h', inline(heading[1], buttons)));
    else if (line.trim()) out.push(el('p', '', inline(line, buttons)));
  }
  return out;
}

function sourceRow(source, cited) {
  const row = messageCard(source, {
    card: cited ? 'src cited' : 'src', sender: 'who', time: 'when', bodyTag: 'span', body: 'sbody',
    blankUndated: true,
  });
  row.dataset.id = source.id;
  return row;
}

function sourcesBlock(turn) {
  const cited = new Set((turn.cited ?? []).map(String));
  const first = turn.sources.filter((s) => cited.has(String(s.id)));
  const rest = turn.sources.filter((s) => !cited.has(String(s.id)));
  const block = el('div', 'sources', el('div', 'shead', `근거 메시지 ${first.length}개`),
    ...first.map((s) => sourceRow(s, true)));
  if (rest.length > 0) {
    block.append(el('details', '', el('summary', '', `참고한 다른 메시지 ${rest.length}개`),
      ...rest.map((s) => sourceRow(s, false))));
  }
  return block;
}

function renderTurn(turn) {
  if (turn.role === 'user') return el('div', 'turn user', el('div', 'ububble', turn.text));
  const bubble = el('div', 'abubble');
  if (turn.text) bubble.append(...renderAnswer(turn.text, turn.sources));
  else if (!turn.done) bubble.append(el('span', 'typing', el('i'), el('i'), el('i')));
  const node = el('div', 'turn assistant', bubble);
  if (turn.error) node.append(el('p', 'result bad', turn.error));
  if (turn.done && turn.sources?.length) node.append(sourcesBlock(turn));
  if (turn.done && turn.meta) node.append(el('p', 'ameta', turn.meta));
  return node;
}

function renderLog() {
  const log = $('#aiLog');
  if (talk.log.length === 0) {
    const chips = SUGGESTIONS.map((s) => {
      const chip = button('chip', s);
      chip.dataset.q = s;
      return chip;
    });
    log.replaceChildren(el('div', 'aiempty', el('h2', '', '내 대화에 물어보기'),
      el('p', '', '고른 대화방에서 관련 메시지와 그래프 이웃을 찾아 AI가 답하고, 근거 메시지를 번호로 붙입니다. 번호를 누르면 그 메시지로 갑니다.'),
      el('div', 'chips', ...chips)));
    return;
  }
  log.replaceChildren(...talk.log.map(renderTurn));
  log.scrollTop = log.scrollHeight;
}

// ---- jumping to a message ----

// Opens a cited message in its room, the room found among the conversation's sources.
async function gotoMessage(id) {
  const wanted = String(id);
  let slug;
  for (const turn of talk.log) {
    const source = (turn.sources ?? []).find((s) => String(s.id) === wanted);
    if (source?.slug) {
      slug = source.slug;
      break;
    }
  }
  await openMessage(id, slug);
}

// ---- mounting ----

export function mountAi() {
  registerView('ai', {
    section: '#aiView',
    title: 'AI에게 묻기',
    meta: '고른 방의 대화를 찾아 근거와 함께 답합니다',
    show() {
      quietly(loadAiSettings)();
      setTimeout(() => $('#aiQ').focus(), FOCUS_DELAY_MS);
    },
  });
  mountAiSettings();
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
    if (talk.job !== null) await post(`/api/ai/jobs/${encodeURIComponent(talk.job)}/cancel`);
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
  renderLog();
  // Asked for once the page is idle: at load the first room's messages have the connections first.
  (window.requestIdleCallback ?? ((fn) => setTimeout(fn, 0)))(quietly(loadAiSettings), { timeout: 2000 });
}

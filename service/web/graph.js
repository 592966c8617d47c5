// The graph view: the context graph as a force-directed network on a canvas, with type filters,
// name search, an entity's detail panel, and the rule refresh, AI reset and AI extraction actions.
// Every text that comes from the archive or a model goes into the page as text, never as markup.

import {
  $, api, button, closeModal, count, el, followJob, messageCard, modal, post, quietly, toast,
} from './core.js';
import { AI, loadAiSettings, openSheet, withGates } from './ai-settings.js';
import { openMessage } from './chat.js';
import { registerView, setView } from './views.js';

const G_TYPES = {
  Person: { label: '사람', color: '#fee500' },
  Room: { label: '대화방', color: '#93c5fd' },
  Organization: { label: '조직', color: '#c4b5fd' },
  Project: { label: '프로젝트', color: '#86efac' },
  Event: { label: '일정', color: '#fdba74' },
  Task: { label: '할 일', color: '#fca5a5' },
  Place: { label: '장소', color: '#67e8f9' },
  Decision: { label: '결정', color: '#f9a8d4' },
  Topic: { label: '주제', color: '#a3a3a3' },
};

const G_REL = {
  member_of: '참여',
  mentions: '언급',
  assigned_to: '담당',
  due_on: '마감',
  scheduled_at: '일정',
  located_at: '장소',
  decided: '결정',
  related_to: '관련',
  works_on: '작업',
  part_of: '소속',
  attends: '참석',
  owns: '소유',
};

const G_ATTR = {
  when: '일시',
  due: '마감',
  status: '상태',
  place: '장소',
  kind: '종류',
  messages: '메시지 수',
  first_at: '처음',
  last_at: '마지막',
  slug: '방 ID',
  summary: '요약',
  confidence: '신뢰도',
  said_at: '말한 시각',
  room: '방',
  role: '역할',
};

const NODE_LIMIT = 700;
const GOLDEN_ANGLE = 2.39996;
const REPEL = 1100;
const REPEL_RANGE2 = 300 * 300;
const SPRING = 0.06;
const SPRING_REST = 46;
const CENTRE_PULL = 0.012;
const DAMPING = 0.82;
const MAX_STEP = 30;
const COOLING = 0.985;
const COLD = 0.02;
const PANEL_ROOM = 350;
const CLICK_PX = 3;
const POLL_MS = 800;
const PROGRESS_LINGER_MS = 2500;
const LABEL_FONT = '"Pretendard Variable", "Pretendard", "Malgun Gothic", sans-serif';
const OTHER_COLOR = '#888';
const LABELS_PER_FRAME = 40;

// The view's state; only this module writes it (the tests and benchmarks read it through `probe`).
const g = {
  data: null,
  nodes: [],
  edges: [],
  byId: new Map(),
  hidden: new Set(),
  query: '',
  selected: null,
  hover: null,
  k: 1,
  x: 0,
  y: 0,
  alpha: 0,
  autoFit: true,
  slugs: new Map(),
  job: null,
};

let root = null;
let canvas = null;
let ctx = null;
let width = 0; // CSS pixels
let height = 0;
let dpr = 1;
let frameId = 0;
let loaded = false;
let loadSeq = 0;
let detailSeq = 0;
let drag = null; // the pointer press in progress
let labelsPending = false; // labels left out of the last frame for want of time
let labelsWait = false; // the next frame is the first after a load
let hideTimer = 0;
// Scratch arrays of the simulation, grown to the number of visible nodes.
let px = new Float64Array(0);
let py = new Float64Array(0);
let pvx = new Float64Array(0);
let pvy = new Float64Array(0);

const ui = {};

// The label bitmaps, packed in rows into a few large canvases: a canvas per label cost far more
// to create (700 of them, a third of a second) than its text cost to draw.
const ATLAS_SIZE = 1024;
const sprites = new Map();
let atlases = [];
let atlasX = 0;
let atlasY = 0;
let rowHeight = 0;
let spriteScale = 0;

// ---- small helpers ----



function typeInfo(type) {
  return G_TYPES[type] ?? { label: String(type ?? ''), color: OTHER_COLOR };
}

function percent(value) {
  return `${Math.round(Number(value) * 100)}%`;
}

// Token estimates: 1000 or more as "N.N천".
function thousands(value) {
  const n = Number(value || 0);
  return n >= 1000 ? `${(n / 1000).toFixed(1)}천` : String(n);
}


function shortName(name) {
  const chars = [...String(name ?? '')];
  return chars.length > 18 ? chars.slice(0, 17).join('') + '…' : chars.join('');
}

function visible(node) {
  return !g.hidden.has(node.type);
}

function panelOpen() {
  return ui.panel && !ui.panel.hidden;
}

// ---- mount ----

// Wires the view's markup (in index.html) on its first showing.
function mount() {
  root = $('#graphView');
  const part = (selector) => root.querySelector(selector);
  ui.search = part('.gsearch');
  ui.chips = part('.gchips');
  [ui.reset, ui.rules, ui.extract] = root.querySelectorAll('.gbar button');
  ui.progress = part('.gprog');
  ui.bar = part('.gprog-bar');
  ui.progressText = part('.gprog-text');
  ui.cancel = part('.gprog button');
  ui.area = part('.garea');
  canvas = part('.gcanvas');
  ctx = canvas.getContext('2d');
  ui.empty = part('.gempty');
  ui.counts = part('.gcounts');
  ui.tip = part('.gtip');
  ui.panel = part('.gpanel');

  ui.search.addEventListener('input', () => {
    g.query = ui.search.value.trim().toLowerCase();
    requestDraw();
  });
  ui.search.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    event.preventDefault();
    const hit = g.query && g.nodes.find((n) => visible(n) && matches(n));
    if (hit) {
      centre(hit);
      select(hit.id);
    }
  });
  ui.rules.addEventListener('click', quietly(refreshRules));
  ui.reset.addEventListener('click', quietly(resetAi));
  ui.extract.addEventListener('click', quietly(extract));
  ui.cancel.addEventListener('click', quietly(cancelJob));

  canvas.addEventListener('pointerdown', onDown);
  canvas.addEventListener('pointermove', onMove);
  canvas.addEventListener('pointerup', onUp);
  canvas.addEventListener('pointercancel', onUp);
  canvas.addEventListener('pointerleave', () => {
    if (drag) return;
    setHover(null, 0, 0);
  });
  canvas.addEventListener('wheel', onWheel, { passive: false });

  new ResizeObserver(resize).observe(ui.area);
  resize();
}

function resize() {
  const box = ui.area.getBoundingClientRect();
  width = box.width;
  height = box.height;
  dpr = window.devicePixelRatio || 1;
  canvas.width = Math.max(1, Math.round(width * dpr));
  canvas.height = Math.max(1, Math.round(height * dpr));
  canvas.style.width = `${width}px`;
  canvas.style.height = `${height}px`;
  if (g.autoFit) fit();
  requestDraw();
}

// ---- loading ----

async function show() {
  if (!root) mount();
  else resize();
  // An incremental rule run first, so the graph holds what arrived since the last look.
  await post('/api/ai/graph/rules', {});
  await load();
}

async function load() {
  const seq = ++loadSeq;
  const answer = await api(`/api/v1/graph?limit=${NODE_LIMIT}`);
  // A reload started later (the tracker reloads on every finished chunk) owns the view.
  if (seq !== loadSeq) return;
  if (!width) resize();
  const first = !loaded;
  loaded = true;
  g.data = answer;

  const cx = width / 2;
  const cy = height / 2;
  const old = g.byId;
  const nodes = [];
  const byId = new Map();
  (Array.isArray(answer.nodes) ? answer.nodes : []).forEach((item, i) => {
    const before = old.get(item.id);
    const node = { ...item };
    if (before) {
      node.x = before.x;
      node.y = before.y;
      node.vx = before.vx;
      node.vy = before.vy;
    } else {
      const angle = i * GOLDEN_ANGLE;
      const radius = 40 + 9 * Math.sqrt(i);
      node.x = cx + Math.cos(angle) * radius;
      node.y = cy + Math.sin(angle) * radius;
      node.vx = 0;
      node.vy = 0;
    }
    node.r = 5 + Math.min(14, 2.3 * Math.sqrt(Number(item.degree) || 0));
    node.label = shortName(item.name);
    node.lower = String(item.name ?? '').toLowerCase();
    nodes.push(node);
    byId.set(node.id, node);
  });
  const edges = [];
  for (const item of Array.isArray(answer.edges) ? answer.edges : []) {
    const s = byId.get(item.src);
    const t = byId.get(item.dst);
    if (s && t) edges.push({ ...item, s, t });
  }
  g.nodes = nodes;
  g.edges = edges;
  g.byId = byId;
  if (g.hover && !byId.has(g.hover.id)) g.hover = null;
  if (drag?.node) drag.node = byId.get(drag.node.id) ?? null;

  ui.empty.hidden = nodes.length > 0;
  const counts = answer.counts ?? {};
  ui.counts.textContent = `엔티티 ${count(counts.entities)} · 관계 ${count(counts.relations)} · 근거 ${count(counts.evidence)}`;
  renderChips(counts.by_type ?? {});

  if (first) {
    g.k = 1;
    g.x = 0;
    g.y = 0;
    g.autoFit = true;
    g.alpha = 1;
  } else {
    g.alpha = 0.5;
  }
  if (g.autoFit) fit();
  labelsWait = true;
  kick();
}

function renderChips(byType) {
  ui.chips.replaceChildren();
  for (const [type, info] of Object.entries(G_TYPES)) {
    const n = Number(byType[type] || 0);
    if (!n) continue;
    const chip = button('gchip');
    chip.dataset.type = type;
    chip.classList.toggle('off', g.hidden.has(type));
    const dot = el('i', 'gdot');
    dot.style.background = info.color;
    chip.append(dot, el('span', '', info.label), el('span', 'gnum', count(n)));
    chip.addEventListener('click', () => {
      if (g.hidden.has(type)) g.hidden.delete(type);
      else g.hidden.add(type);
      chip.classList.toggle('off', g.hidden.has(type));
      if (g.hover && !visible(g.hover)) setHover(null, 0, 0);
      g.alpha = 0.4;
      kick();
    });
    ui.chips.append(chip);
  }
}

// ---- simulation ----

function step() {
  const list = g.nodes.filter(visible);
  const n = list.length;
  if (px.length < n) {
    px = new Float64Array(n);
    py = new Float64Array(n);
    pvx = new Float64Array(n);
    pvy = new Float64Array(n);
  }
  for (let i = 0; i < n; i++) {
    const node = list[i];
    node.index = i;
    px[i] = node.x;
    py[i] = node.y;
    pvx[i] = node.vx;
    pvy[i] = node.vy;
  }
  const a = g.alpha;

  // Repulsion, pairwise; pairs beyond 300 units do not feel each other.
  const repel = REPEL * a;
  for (let i = 0; i < n; i++) {
    const xi = px[i];
    const yi = py[i];
    let fxi = 0;
    let fyi = 0;
    for (let j = i + 1; j < n; j++) {
      let dx = xi - px[j];
      let dy = yi - py[j];
      let d2 = dx * dx + dy * dy;
      if (d2 > REPEL_RANGE2) continue;
      if (d2 < 1) {
        const angle = Math.random() * Math.PI * 2;
        dx = Math.cos(angle);
        dy = Math.sin(angle);
        d2 = 1;
      }
      const f = repel / d2;
      const fx = dx * f;
      const fy = dy * f;
      fxi += fx;
      fyi += fy;
      pvx[j] -= fx;
      pvy[j] -= fy;
    }
    pvx[i] += fxi;
    pvy[i] += fyi;
  }

  // Springs along the edges whose two ends are shown.
  for (const edge of g.edges) {
    if (!visible(edge.s) || !visible(edge.t)) continue;
    const i = edge.s.index;
    const j = edge.t.index;
    const dx = px[j] - px[i];
    const dy = py[j] - py[i];
    const d = Math.sqrt(dx * dx + dy * dy) || 1;
    const rest = SPRING_REST + edge.s.r + edge.t.r;
    const f = SPRING * a * (d - rest) / d;
    pvx[i] += dx * f;
    pvy[i] += dy * f;
    pvx[j] -= dx * f;
    pvy[j] -= dy * f;
  }

  const cx = width / 2;
  const cy = height / 2;
  const pull = CENTRE_PULL * a;
  const held = drag?.moved ? drag.node : null;
  for (let i = 0; i < n; i++) {
    const node = list[i];
    if (node === held) {
      node.vx = 0;
      node.vy = 0;
      continue;
    }
    let vx = (pvx[i] + (cx - px[i]) * pull) * DAMPING;
    let vy = (pvy[i] + (cy - py[i]) * pull) * DAMPING;
    node.vx = vx;
    node.vy = vy;
    vx = Math.max(-MAX_STEP, Math.min(MAX_STEP, vx));
    vy = Math.max(-MAX_STEP, Math.min(MAX_STEP, vy));
    node.x = px[i] + vx;
    node.y = py[i] + vy;
  }
  g.alpha *= COOLING;
  if (g.autoFit) fit();
}

function hot() {
  return g.alpha > COLD || Boolean(drag?.node && drag.moved);
}

function frame() {
  frameId = 0;
  if (hot()) step();
  draw();
  if (hot()) kick();
}

// Makes sure a frame comes: the loop runs while the graph is hot, one frame otherwise.
function kick() {
  if (!frameId) frameId = requestAnimationFrame(frame);
}

const requestDraw = kick;

// ---- view transform ----

function fit() {
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const node of g.nodes) {
    if (!visible(node)) continue;
    minX = Math.min(minX, node.x - node.r);
    maxX = Math.max(maxX, node.x + node.r);
    minY = Math.min(minY, node.y - node.r);
    maxY = Math.max(maxY, node.y + node.r + 16); // the label below
  }
  if (minX === Infinity || !width || !height) return;
  const available = width - (panelOpen() ? PANEL_ROOM : 0);
  const w = Math.max(1, maxX - minX);
  const h = Math.max(1, maxY - minY);
  const k = 0.88 * Math.min(available / w, (height - 40) / h);
  g.k = Math.max(0.3, Math.min(1.8, k));
  g.x = available / 2 - g.k * (minX + maxX) / 2;
  g.y = (height - 20) / 2 - g.k * (minY + maxY) / 2;
}

// Puts a node at the middle of the canvas, 160 pixels left of it to leave room for the panel.
// Auto-fit stays as it is: while it is on, the fit after the panel opens wins.
function centre(node) {
  g.x = width / 2 - 160 - node.x * g.k;
  g.y = height / 2 - node.y * g.k;
  requestDraw();
}

function toWorld(sx, sy) {
  return { x: (sx - g.x) / g.k, y: (sy - g.y) / g.k };
}

// ---- drawing ----

function matches(node) {
  return g.query !== '' && node.lower.includes(g.query);
}

function focusSet() {
  const focus = new Set();
  if (g.selected === null || !g.byId.has(g.selected)) return focus;
  focus.add(g.selected);
  for (const edge of g.edges) {
    if (edge.s.id === g.selected) focus.add(edge.t.id);
    else if (edge.t.id === g.selected) focus.add(edge.s.id);
  }
  return focus;
}

function draw() {
  if (!ctx || !width || !height) return;
  const k = g.k;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.setTransform(dpr * k, 0, 0, dpr * k, dpr * g.x, dpr * g.y);

  if (spriteScale !== dpr) {
    clearSprites();
    spriteScale = dpr;
  }
  const focus = focusSet();
  const dimmed = (node) => (focus.size > 0 && !focus.has(node.id)) || (g.query !== '' && !matches(node));
  for (const node of g.nodes) node.dim = dimmed(node);

  // Edges, batched by look: one path per colour and dash.
  const batches = new Map();
  const selectedEdges = [];
  for (const edge of g.edges) {
    if (!visible(edge.s) || !visible(edge.t)) continue;
    const mine = g.selected !== null && (edge.s.id === g.selected || edge.t.id === g.selected);
    if (mine) selectedEdges.push(edge);
    const look = mine ? 'sel' : (edge.s.dim || edge.t.dim ? 'dim' : 'on');
    const key = look + (edge.origin === 'llm' ? ':llm' : ':rule');
    let batch = batches.get(key);
    if (!batch) batches.set(key, (batch = []));
    batch.push(edge);
  }
  const strokes = {
    sel: ['rgba(254,229,0,.75)', 1.6],
    dim: ['rgba(255,255,255,.05)', 1],
    on: ['rgba(255,255,255,.16)', 1],
  };
  // Drawn dim first so that the selected entity's edges lie on top.
  for (const look of ['dim', 'on', 'sel']) {
    for (const origin of ['rule', 'llm']) {
      const batch = batches.get(`${look}:${origin}`);
      if (!batch) continue;
      const [color, lineWidth] = strokes[look];
      ctx.strokeStyle = color;
      ctx.lineWidth = lineWidth / k;
      ctx.setLineDash(origin === 'llm' ? [4 / k, 3 / k] : []);
      ctx.beginPath();
      for (const edge of batch) {
        ctx.moveTo(edge.s.x, edge.s.y);
        ctx.lineTo(edge.t.x, edge.t.y);
      }
      ctx.stroke();
    }
  }
  ctx.setLineDash([]);

  if (k > 0.6 && selectedEdges.length > 0) {
    ctx.font = `${10 / k}px ${LABEL_FONT}`;
    ctx.fillStyle = 'rgba(254,229,0,.85)';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    for (const edge of selectedEdges) {
      ctx.fillText(G_REL[edge.type] ?? String(edge.type ?? ''),
        (edge.s.x + edge.t.x) / 2, (edge.s.y + edge.t.y) / 2);
    }
  }

  // Nodes.
  const outline = 2 / k;
  for (const node of g.nodes) {
    if (!visible(node)) continue;
    ctx.globalAlpha = node.dim ? 0.18 : 1;
    ctx.fillStyle = typeInfo(node.type).color;
    ctx.beginPath();
    if (node.type === 'Room') {
      const side = 1.7 * node.r;
      ctx.roundRect(node.x - side / 2, node.y - side / 2, side, side, side * 0.25);
    } else {
      ctx.arc(node.x, node.y, Math.max(node.r, 4.5 / k), 0, Math.PI * 2);
    }
    ctx.fill();
    const selected = node.id === g.selected;
    if (selected || node === g.hover || matches(node)) {
      ctx.strokeStyle = selected ? '#fff' : 'rgba(255,255,255,.7)';
      ctx.lineWidth = outline;
      ctx.stroke();
    }
  }
  ctx.globalAlpha = 1;

  // Labels: a label's size on the screen does not depend on the zoom, so each is drawn once into
  // a bitmap and then copied at whole device pixels; drawing 700 outlined texts every frame took
  // most of a frame's time. A frame makes at most LABELS_PER_FRAME new bitmaps (the first drawing
  // of 700 new names took 170 ms) and the rest follow in the next frames, the best connected
  // nodes first. They are all made before the first copy: a canvas drawn into between copies
  // from it is flushed each time (seconds for 700 new labels).
  // The first frame after a load makes none: it shows the new graph as early as possible.
  let budget = labelsWait ? 0 : LABELS_PER_FRAME;
  labelsWait = false;
  labelsPending = false;
  const labelled = [];
  for (const node of g.nodes) {
    if (!visible(node)) continue;
    const inFocus = focus.has(node.id);
    if (node.dim && !inFocus) continue;
    const selected = node.id === g.selected;
    const room = node.type === 'Room';
    const shown = selected || node === g.hover || inFocus || matches(node) ||
      Number(node.degree) >= 3 || room || k > 1.6;
    if (!shown) continue;
    const weight = room || selected ? 600 : 500;
    let sprite = sprites.get(`${weight}|${node.label}`);
    if (!sprite && budget > 0) {
      budget--;
      sprite = labelSprite(node.label, weight);
    }
    if (sprite) labelled.push([node, sprite]);
    else labelsPending = true;
  }
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  for (const [node, sprite] of labelled) {
    const x = Math.round(dpr * (g.x + k * node.x) - sprite.w / 2);
    const y = Math.round(dpr * (g.y + k * (node.y + node.r) + 13) - sprite.h / 2);
    ctx.drawImage(sprite.atlas, sprite.x, sprite.y, sprite.w, sprite.h, x, y, sprite.w, sprite.h);
  }
  if (labelsPending) kick();
}

function clearSprites() {
  sprites.clear();
  atlases = [];
  atlasX = 0;
  atlasY = 0;
  rowHeight = 0;
}

function newAtlas() {
  const canvas = document.createElement('canvas');
  canvas.width = ATLAS_SIZE;
  canvas.height = ATLAS_SIZE;
  const c = canvas.getContext('2d');
  c.textAlign = 'center';
  c.textBaseline = 'middle';
  c.lineJoin = 'round';
  c.strokeStyle = 'rgba(18,18,18,.9)';
  c.fillStyle = '#e6e6e6';
  atlases.push({ canvas, c, font: '' });
  atlasX = 0;
  atlasY = 0;
  rowHeight = 0;
}

// The label at device resolution, #e6e6e6 text with a dark outline: {atlas, x, y, w, h}.
function labelSprite(text, weight) {
  const key = `${weight}|${text}`;
  let sprite = sprites.get(key);
  if (sprite) return sprite;
  if (atlases.length === 0) newAtlas();
  let atlas = atlases[atlases.length - 1];
  const font = `${weight} ${11.5 * dpr}px ${LABEL_FONT}`;
  if (atlas.font !== font) {
    atlas.c.font = font;
    atlas.font = font;
  }
  const pad = Math.ceil(3 * dpr);
  const w = Math.min(ATLAS_SIZE, Math.ceil(atlas.c.measureText(text).width) + 2 * pad);
  const h = Math.ceil(16 * dpr) + 2 * pad;
  if (atlasX + w > ATLAS_SIZE) {
    atlasX = 0;
    atlasY += rowHeight;
    rowHeight = 0;
  }
  if (atlasY + h > ATLAS_SIZE) {
    newAtlas();
    atlas = atlases[atlases.length - 1];
    atlas.c.font = font;
    atlas.font = font;
  }
  const c = atlas.c;
  c.lineWidth = 3 * dpr;
  c.strokeText(text, atlasX + w / 2, atlasY + h / 2);
  c.fillText(text, atlasX + w / 2, atlasY + h / 2);
  sprite = { atlas: atlas.canvas, x: atlasX, y: atlasY, w, h };
  atlasX += w;
  rowHeight = Math.max(rowHeight, h);
  sprites.set(key, sprite);
  return sprite;
}

// Bitmaps made before the page font arrived show the fallback font: make them again.
document.fonts?.addEventListener?.('loadingdone', () => {
  clearSprites();
  requestDraw();
});

// ---- pointer ----

function pointer(event) {
  const box = canvas.getBoundingClientRect();
  return { sx: event.clientX - box.left, sy: event.clientY - box.top };
}

// The nearest shown node within its radius plus 5 screen pixels of a canvas point.
function hit(sx, sy) {
  const { x, y } = toWorld(sx, sy);
  let best = null;
  let bestD = Infinity;
  for (const node of g.nodes) {
    if (!visible(node)) continue;
    const dx = node.x - x;
    const dy = node.y - y;
    const d = Math.sqrt(dx * dx + dy * dy);
    if (d <= Math.max(node.r, 4.5 / g.k) + 5 / g.k && d < bestD) {
      best = node;
      bestD = d;
    }
  }
  return best;
}

function setHover(node, sx, sy) {
  const changed = node !== g.hover;
  g.hover = node;
  canvas.style.cursor = node ? 'pointer' : '';
  if (node) {
    ui.tip.textContent = `${node.name ?? ''} · ${typeInfo(node.type).label}`;
    ui.tip.style.left = `${sx + 14}px`;
    ui.tip.style.top = `${sy + 14}px`;
    ui.tip.hidden = false;
  } else {
    ui.tip.hidden = true;
  }
  if (changed) requestDraw();
}

function onDown(event) {
  if (event.button !== 0) return;
  const { sx, sy } = pointer(event);
  const node = hit(sx, sy);
  drag = { sx, sy, node, moved: false, x: g.x, y: g.y };
  if (node) {
    const w = toWorld(sx, sy);
    drag.dx = node.x - w.x;
    drag.dy = node.y - w.y;
  }
  canvas.setPointerCapture(event.pointerId);
}

function onMove(event) {
  const { sx, sy } = pointer(event);
  if (!drag) {
    setHover(hit(sx, sy), sx, sy);
    return;
  }
  if (!drag.moved && Math.hypot(sx - drag.sx, sy - drag.sy) >= CLICK_PX) {
    drag.moved = true;
    g.autoFit = false;
    ui.tip.hidden = true;
  }
  if (!drag.moved) return;
  if (drag.node) {
    const w = toWorld(sx, sy);
    drag.node.x = w.x + drag.dx;
    drag.node.y = w.y + drag.dy;
    g.alpha = Math.max(g.alpha, 0.3);
    kick();
  } else {
    g.x = drag.x + (sx - drag.sx);
    g.y = drag.y + (sy - drag.sy);
    canvas.style.cursor = 'grabbing';
    requestDraw();
  }
}

function onUp(event) {
  if (!drag) return;
  const press = drag;
  drag = null;
  if (canvas.hasPointerCapture(event.pointerId)) canvas.releasePointerCapture(event.pointerId);
  canvas.style.cursor = g.hover ? 'pointer' : '';
  if (press.moved || event.type === 'pointercancel') return;
  if (press.node) quietly(select)(press.node.id);
  else clearSelection();
}

function onWheel(event) {
  event.preventDefault();
  const { sx, sy } = pointer(event);
  const k = Math.max(0.25, Math.min(4, g.k * Math.exp(-0.0015 * event.deltaY)));
  // The point under the pointer stays where it is.
  g.x = sx - (sx - g.x) * (k / g.k);
  g.y = sy - (sy - g.y) * (k / g.k);
  g.k = k;
  g.autoFit = false;
  requestDraw();
}

// ---- selection and detail panel ----

function clearSelection() {
  detailSeq++;
  g.selected = null;
  ui.panel.hidden = true;
  ui.panel.replaceChildren();
  if (g.autoFit) fit();
  requestDraw();
}

async function select(id) {
  const seq = ++detailSeq;
  g.selected = id;
  requestDraw();
  const answer = await api(`/api/v1/graph/entities/${encodeURIComponent(id)}`);
  // Another entity was selected (or the selection cleared) while this one was on its way.
  if (seq !== detailSeq || g.selected !== id) return;
  if (!answer.ok || !answer.entity) {
    toast(answer.error ?? '');
    return;
  }
  renderPanel(answer.entity);
  ui.panel.hidden = false;
  ui.panel.scrollTop = 0;
  if (g.autoFit) fit();
  requestDraw();
}

function attrText(key, value) {
  if (key === 'confidence' && typeof value === 'number') return percent(value);
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

function messageItem(message, className) {
  const item = messageCard(message, { card: className, top: 'gmsg-top', time: 'gmsg-time', body: 'gmsg-body' });
  item.addEventListener('click', (event) => {
    event.stopPropagation();
    g.slugs.set(Number(message.id), message.slug);
    quietly(openMessage)(message.id, message.slug);
  });
  return item;
}

function renderPanel(entity) {
  const info = typeInfo(entity.type);
  const panel = ui.panel;
  panel.replaceChildren();

  const head = el('div', 'gp-head');
  head.style.borderTopColor = info.color;
  const titles = el('div', 'gp-titles');
  const name = el('b', 'gp-name', entity.name ?? '');
  const kind = el('span', 'gp-kind', info.label + (entity.origin === 'llm' ? ' · AI 추출' : ' · 규칙'));
  kind.style.color = info.color;
  titles.append(name, kind);
  const close = button('small-btn', '닫기');
  close.addEventListener('click', clearSelection);
  head.append(titles, close);
  panel.append(head);

  const aliases = Array.isArray(entity.aliases) ? entity.aliases.filter((a) => a !== null && a !== '') : [];
  if (aliases.length > 0) {
    const tags = el('div', 'gp-tags');
    for (const alias of aliases) tags.append(el('span', 'tag', String(alias)));
    panel.append(tags);
  }

  const attrs = entity.attrs && typeof entity.attrs === 'object' ? entity.attrs : {};
  const shown = Object.entries(attrs).filter(([, v]) => v !== null && v !== '');
  if (shown.length > 0) {
    const list = el('dl', 'gp-attrs');
    for (const [key, value] of shown) {
      list.append(el('dt', '', G_ATTR[key] ?? key), el('dd', '', attrText(key, value)));
    }
    panel.append(list);
  }

  const relations = Array.isArray(entity.relations) ? entity.relations : [];
  panel.append(el('h4', 'gp-section', `관계 ${relations.length}`));
  if (relations.length === 0) panel.append(el('p', 'gp-none', '관계가 없습니다.'));
  for (const rel of relations) {
    const other = rel.other ?? {};
    const row = el('div', 'grel');
    const line = button('grel-line');
    const dot = el('i', 'gdot');
    dot.style.background = typeInfo(other.type).color;
    line.append(el('span', 'grel-dir', rel.direction === 'out' ? '→' : '←'),
      el('span', 'grel-type', G_REL[rel.type] ?? String(rel.type ?? '')), dot,
      el('span', 'grel-name', other.name ?? ''));
    if (rel.origin === 'llm') {
      line.append(el('span', 'tag on', `AI ${Math.round(Number(rel.confidence ?? 0) * 100)}%`));
    }
    line.addEventListener('click', () => {
      const node = g.byId.get(other.id);
      if (node) centre(node);
      quietly(select)(other.id);
    });
    row.append(line);
    const first = Array.isArray(rel.evidence) ? rel.evidence[0] : null;
    if (first) row.append(messageItem(first, 'gmsg small'));
    panel.append(row);
  }

  const evidence = Array.isArray(entity.evidence) ? entity.evidence : [];
  panel.append(el('h4', 'gp-section', `근거 메시지 ${evidence.length}`));
  for (const message of evidence) panel.append(messageItem(message, 'gmsg'));
}

// ---- actions ----

async function refreshRules() {
  const answer = await post('/api/ai/graph/rules', { force: true });
  if (answer.ok) toast(`규칙 그래프를 갱신했습니다 · 일정 ${answer.events ?? 0} · 할 일 ${answer.tasks ?? 0}`);
  else toast(answer.error ?? '');
  await load();
}

async function resetAi() {
  if (!confirm('AI가 추출한 엔티티·관계를 모두 지울까요? 규칙 그래프는 남고, 다음 추출 때 다시 보냅니다.')) return;
  const answer = await post('/api/ai/graph/reset', {});
  if (answer.ok) {
    toast(`AI 추출을 지웠습니다 · 엔티티 ${answer.removed_entities ?? 0} · 관계 ${answer.removed_relations ?? 0}`);
  } else {
    toast(answer.error ?? '');
  }
  clearSelection();
  await load();
}

async function extract() {
  if (g.job !== null) return;
  // Loaded when missing, and again while no provider is known: it may have been set up since.
  if (!AI.settings?.active) await loadAiSettings();
  if (!AI.settings?.active) {
    setView('ai');
    openSheet();
    toast('먼저 AI 연결을 고르세요');
    return;
  }
  const estimate = await withGates(() => api('/api/ai/graph/estimate'));
  if (!estimate.ok) {
    toast(estimate.error ?? '');
    return;
  }
  const chunks = Number(estimate.chunks || 0);
  const cost = typeof estimate.cost_usd === 'number' ? `$${estimate.cost_usd}` : '—';
  const start = button('primary', chunks ? '추출 시작' : '새 메시지 없음');
  start.id = 'gEstStart';
  start.disabled = !chunks;
  const close = button('', '취소');
  close.id = 'gEstClose';
  modal([
    el('h2', '', 'AI로 그래프 추출'),
    el('p', '', `고른 대화방 ${count(estimate.rooms)}개의 새 메시지 ${count(estimate.messages)}개를 ` +
      `${count(chunks)}묶음으로 나눠 보냅니다.`),
    el('dl', 'gest',
      el('dt', '', 'AI'), el('dd', '', `${estimate.provider ?? ''}${estimate.model ? ` · ${estimate.model}` : ''}`),
      el('dt', '', '입력 토큰'), el('dd', '', `약 ${thousands(estimate.input_tokens)}`),
      el('dt', '', '출력 토큰'), el('dd', '', `약 ${thousands(estimate.output_tokens)}`),
      el('dt', '', '예상 비용'), el('dd', '', cost)),
    el('p', '', estimate.billing ?? ''),
    el('p', '', '진행 중 언제든 취소할 수 있고, 끝난 부분은 저장되어 다음에는 새 메시지만 보냅니다.'),
    el('div', 'actions', close, start),
  ]);
  close.addEventListener('click', () => closeModal());
  start.addEventListener('click', quietly(startExtraction));
}

async function startExtraction() {
  closeModal();
  if (g.job !== null) return;
  // Consent is checked at the start, not by the estimate: the gates ask for it here.
  const answer = await withGates(() => post('/api/ai/graph/extract', {}));
  if (answer.job === null || answer.job === undefined) {
    // A declined consent dialog has said enough.
    if (answer.error !== 'consent_required') {
      toast(answer.ok ? '추출할 메시지가 없습니다' : (answer.error ?? ''));
    }
    return;
  }
  track(answer.job, !answer.already_running);
}

function progressLine(status, p) {
  let text = `${status === 'running' ? '추출 중' : '완료'} ${p.done ?? 0}/${p.total ?? 0}`;
  if (p.room) text += ` · ${p.room}`;
  text += ` · 엔티티 ${p.entities ?? 0} · 관계 ${p.relations ?? 0}`;
  text += ` · 토큰 ${Number(p.input_tokens || 0) + Number(p.output_tokens || 0)}`;
  return text;
}

function track(job, fresh) {
  g.job = job;
  clearTimeout(hideTimer);
  ui.progress.hidden = false;
  ui.extract.disabled = true;
  ui.bar.style.width = '0%';
  ui.progressText.textContent = '';
  // A job starts at done 0; an already running one (started elsewhere) counts from its first poll.
  let seenDone = fresh ? 0 : null;
  // A beat that cannot reach the service is tried again on the next one.
  quietly(followJob)(job, {
    everyMs: POLL_MS,
    retry: true,
    onView(view) {
      if (!view.ok) {
        finishTracking(view.error ?? '');
        return true;
      }
      const p = view.progress ?? {};
      const total = Number(p.total || 0);
      const done = Number(p.done || 0);
      ui.bar.style.width = `${total ? Math.min(100, (done / total) * 100) : 0}%`;
      ui.progressText.textContent = progressLine(view.status, p);
      const changed = seenDone !== null && done !== seenDone;
      seenDone = done;
      if (view.status === 'running') {
        if (changed) quietly(load)();
        return false;
      }
      const summary = view.meta?.summary ?? p;
      if (view.status === 'done') {
        let text = `AI 추출 완료 · 엔티티 ${summary.entities ?? 0} · 관계 ${summary.relations ?? 0}`;
        if (Number(summary.failed) > 0) text += ` · 실패 ${summary.failed}`;
        finishTracking(text);
      } else if (view.status === 'cancelled') {
        finishTracking('추출을 취소했습니다(끝난 부분은 저장됨)');
      } else {
        finishTracking(view.error ?? '');
      }
      return true;
    },
  });
}

function finishTracking(text) {
  g.job = null;
  toast(text);
  ui.extract.disabled = false;
  hideTimer = setTimeout(() => { ui.progress.hidden = true; }, PROGRESS_LINGER_MS);
  quietly(load)();
}

async function cancelJob() {
  if (g.job === null) return;
  await post(`/api/ai/jobs/${g.job}/cancel`, {});
}

function slugOf(id) {
  return g.slugs.get(Number(id)) ?? null;
}

// The one door the browser tests and benchmarks use to look into the view: its model and the steps
// they drive (a reload, one step of the simulation, one frame, hit-testing, a selection).
export const probe = { model: g, load, draw, step, hit, toWorld, slugOf, select };

export function mountGraph() {
  registerView('graph', {
    section: '#graphView',
    title: '컨텍스트 그래프',
    meta: '사람·방·일정·할 일·장소와 그 근거 메시지',
    show: quietly(show),
  });
}

// The graph view in a real browser, against the real service and, for the AI extraction, a model
// provider on 127.0.0.1 (mock_provider.mjs).
// Usage: node tests/browser/graph.test.mjs (MURMEL_BIN_DIR names the folder of murmel-app;
// exits 77 when Chromium, the npm packages or the program are missing).

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { pcExport } from './fixtures.mjs';
import {
  WAIT, assertCleanRun, callService, exitUnlessReady, fetchMark, fetchedSince, settle, startPageSession,
  waitForFetchDone, waitForToast,
} from './harness.mjs';
import { completion, startMockProvider, userMessage } from './mock_provider.mjs';

exitUnlessReady();


// Records what the page draws on canvases while `window.__canvas.on` is set: every stroke with its
// dash pattern and the line segments of its path, and the centre of every circle and rounded
// square. Coordinates are those the page passes, i.e. graph (world) coordinates.
const CANVAS_RECORDER = () => {
  const proto = CanvasRenderingContext2D.prototype;
  const rec = { on: false, strokes: [], shapes: [] };
  window.__canvas = rec;
  let path = [];
  const wrap = (name, before) => {
    const real = proto[name];
    proto[name] = function (...args) {
      before.call(this, args);
      return real.apply(this, args);
    };
  };
  wrap('beginPath', () => { path = []; });
  wrap('moveTo', ([x, y]) => path.push({ move: true, x, y }));
  wrap('lineTo', ([x, y]) => path.push({ move: false, x, y }));
  wrap('stroke', function () {
    if (!rec.on) return;
    const segments = [];
    for (let i = 1; i < path.length; i++) {
      if (!path[i].move) segments.push([path[i - 1].x, path[i - 1].y, path[i].x, path[i].y]);
    }
    rec.strokes.push({ dash: this.getLineDash(), segments });
  });
  wrap('arc', ([x, y]) => { if (rec.on) rec.shapes.push({ x, y }); });
  wrap('roundRect', ([x, y, w, h]) => { if (rec.on) rec.shapes.push({ x: x + w / 2, y: y + h / 2 }); });
};

// ---- page helpers ----



async function waitUntil(check, what) {
  const deadline = Date.now() + WAIT.timeout;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A promise that must settle within the usual wait.
function within(promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), WAIT.timeout);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}




const GRAPH_LOAD = '^/api/v1/graph\\?limit=700$';

// Opens the graph view by its tab and waits until its first load has been drawn from.
async function openGraph(page) {
  const mark = await fetchMark(page);
  await page.locator('.views button', { hasText: '그래프' }).click();
  await waitForFetchDone(page, mark, GRAPH_LOAD);
}

// Waits until the simulation has come to rest, so that nodes stay where they are.
async function cool(page) {
  await page.waitForFunction(() => __murmel.graph.model.alpha <= 0.02, null, WAIT);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// Where a node is on the screen (page coordinates).
async function nodePoint(page, id) {
  return page.evaluate((nodeId) => {
    const node = __murmel.graph.model.byId.get(nodeId);
    const box = document.querySelector('#graphView canvas').getBoundingClientRect();
    return { x: box.left + __murmel.graph.model.x + node.x * __murmel.graph.model.k, y: box.top + __murmel.graph.model.y + node.y * __murmel.graph.model.k };
  }, id);
}

async function nodeId(page, name) {
  const id = await page.evaluate((n) => __murmel.graph.model.nodes.find((node) => node.name === n)?.id ?? null, name);
  assert.notEqual(id, null, `a node named ${name}`);
  return id;
}

async function clickNode(page, id) {
  const at = await nodePoint(page, id);
  await page.mouse.click(at.x, at.y);
}

// One frame drawn while the canvas recorder listens.
async function recordFrame(page) {
  return page.evaluate(() => {
    window.__canvas.strokes = [];
    window.__canvas.shapes = [];
    window.__canvas.on = true;
    __murmel.graph.draw();
    window.__canvas.on = false;
    const edges = __murmel.graph.model.edges.map((e) => ({ origin: e.origin, s: [e.s.x, e.s.y], t: [e.t.x, e.t.y] }));
    return { strokes: window.__canvas.strokes, shapes: window.__canvas.shapes, edges };
  });
}

async function panelName(page) {
  return page.locator('#graphView .gpanel .gp-name').innerText();
}

// As the page asks: the AI routes answer only requests that carry the interface header.

async function pollJob(base, job) {
  const deadline = Date.now() + 30000;
  for (;;) {
    const view = await callService(base, `/api/ai/jobs/${job}`);
    if (view.status !== 'running') return view;
    if (Date.now() > deadline) throw new Error(`job ${job} still running`);
    await new Promise((r) => setTimeout(r, 100));
  }
}


// The model's answer to one extraction chunk: a project with the chunk's first message as its
// evidence, which the room works on.
function extractionAnswer(request) {
  const id = Number(/\n\[(\d+)\] /.exec(userMessage(request))?.[1]);
  const json = JSON.stringify({
    entities: [{ id: 'e1', type: 'Project', name: `스터디 ${id}`, evidence: [id] }],
    relations: [{ src: 'room', type: 'works_on', dst: 'e1', confidence: 0.9, evidence: [id] }],
  });
  const half = Math.floor(json.length / 2);
  return [json.slice(0, half), json.slice(half)];
}

// ---- fixtures ----

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const ROOMS = {
  'a-project.txt': pcExport('프로젝트방', [
    { day: '2025-03-10', time: '09:00', sender: '김민수', body: '3월 14일 오후 2시 회의실A동 킥오프' },
    { day: '2025-03-10', time: '09:01', sender: '이서연', body: '3월 20일까지 보고서 제출해 주세요' },
    { day: '2025-03-10', time: '09:02', sender: '박지훈', body: '네 알겠습니다' },
    { day: '2025-03-10', time: '09:03', sender: '김민수', body: '좋아요' },
  ]),
  'b-family.txt': pcExport('가족방', [
    { day: '2025-03-11', time: '19:00', sender: '엄마', body: '저녁 먹자' },
    { day: '2025-03-11', time: '19:01', sender: '김민수', body: '네 곧 가요' },
  ]),
  'c-hostile.txt': pcExport('특수방', [
    { day: '2025-03-12', time: '12:00', sender: HOSTILE, body: '<b>굵게</b>' },
    { day: '2025-03-12', time: '12:01', sender: '김민수', body: '이상한 이름이네요' },
  ]),
};

// ---- an empty archive ----

describe('the graph of an empty archive', () => {
  let world;
  let session;

  before(async () => {
    world = await startPageSession();
    session = world.session;
  });

  after(async () => {
    await world?.close();
  });

  test('says the graph is empty and offers no type chips', async () => {
    const { page } = session;
    await openGraph(page);
    assert.equal(await page.locator('#roomTitle').innerText(), '컨텍스트 그래프');
    assert.ok(await page.getByText('아직 그래프가 비어 있습니다').isVisible());
    assert.ok(await page.getByText('대화를 쌓으면 보낸 사람·방·일정이 자동으로 이어집니다.').isVisible());
    assert.equal(await page.locator('#graphView .gchip').count(), 0);
    assert.equal(await page.locator('#graphView .gcounts').innerText(), '엔티티 0 · 관계 0 · 근거 0');
    assert.equal(await page.locator('#graphView .gsearch').getAttribute('placeholder'), '사람·일정·장소 찾기');
    assert.equal(await page.evaluate(() => __murmel.graph.model.nodes.length), 0);
  });

  test('reached only its own service and logged no error', () => assertCleanRun(session));
});

// ---- the rule graph of a small archive, and AI extraction over it ----

describe('the graph of a small archive', () => {
  let world;
  let session;
  let page;
  let base;
  let mock;

  before(async () => {
    mock = await startMockProvider();
    // Twice as many device pixels as CSS pixels, as on a high-density screen.
    world = await startPageSession({ inbox: ROOMS, page: { deviceScaleFactor: 2, init: [CANVAS_RECORDER] } });
    session = world.session;
    base = world.server.base;
    page = session.page;
    await page.waitForFunction(() => document.querySelectorAll('#thread .msg').length > 0, null, WAIT);
    await openGraph(page);
  });

  after(async () => {
    await world?.close();
    await mock?.close();
  });

  test('opening the view runs the rules first and draws the whole graph at device resolution', async () => {
    const asked = (await fetchedSince(page, 0)).filter((f) => f.url.startsWith('/api/ai/graph') || f.url.startsWith('/api/v1/graph'));
    assert.deepEqual(asked.map((f) => [f.method, f.url]),
      [['POST', '/api/ai/graph/rules'], ['GET', '/api/v1/graph?limit=700']]);
    assert.deepEqual(JSON.parse(asked[0].body), {});

    const graph = await callService(base, '/api/v1/graph?limit=700');
    const state = await page.evaluate(() => ({
      ids: __murmel.graph.model.nodes.map((n) => n.id),
      edges: __murmel.graph.model.edges.length,
      css: document.querySelector('#graphView canvas').getBoundingClientRect().width,
      device: document.querySelector('#graphView canvas').width,
    }));
    assert.deepEqual(state.ids, graph.nodes.map((n) => n.id));
    assert.equal(state.edges, graph.edges.length);
    assert.equal(state.device, Math.round(state.css * 2));
    const counts = graph.counts;
    assert.equal(await page.locator('#graphView .gcounts').innerText(),
      `엔티티 ${counts.entities} · 관계 ${counts.relations} · 근거 ${counts.evidence}`);
    assert.equal(await page.getByText('아직 그래프가 비어 있습니다').isVisible(), false);

    // One chip per type present, in the order of the type table, with its count.
    const labels = {
      Person: '사람', Room: '대화방', Organization: '조직', Project: '프로젝트', Event: '일정',
      Task: '할 일', Place: '장소', Decision: '결정', Topic: '주제',
    };
    const chips = await page.locator('#graphView .gchip').allInnerTexts();
    const expected = Object.keys(labels).filter((t) => counts.by_type[t])
      .map((t) => `${labels[t]}${counts.by_type[t]}`);
    assert.ok(expected.length >= 4, JSON.stringify(counts.by_type));
    assert.deepEqual(chips.map((c) => c.replace(/\s+/g, '')), expected.map((c) => c.replace(/\s+/g, '')));
  });

  test('a type chip hides that type: dimmed chip, nothing drawn, nothing simulated', async () => {
    await cool(page);
    const chip = page.locator('#graphView .gchip', { hasText: '사람' });
    await chip.click();
    try {
      assert.ok(await chip.evaluate((c) => c.classList.contains('off') && Number(getComputedStyle(c).opacity) < 1));

      const people = await page.evaluate(() => __murmel.graph.model.nodes.filter((n) => n.type === 'Person').map((n) => [n.x, n.y]));
      assert.ok(people.length >= 4);
      // Re-heated: frames run; people stay where they are while the rest moves.
      await page.evaluate(() => new Promise((resolve) => {
        let frames = 20;
        const next = () => (--frames ? requestAnimationFrame(next) : resolve());
        requestAnimationFrame(next);
      }));
      const now = await page.evaluate(() => ({
        people: __murmel.graph.model.nodes.filter((n) => n.type === 'Person').map((n) => [n.x, n.y]),
        alpha: __murmel.graph.model.alpha,
      }));
      assert.ok(now.alpha < 0.4, 'the simulation ran');
      assert.deepEqual(now.people, people, 'hidden nodes are not simulated');

      const frame = await recordFrame(page);
      const at = (x, y) => people.some(([px, py]) => Math.abs(px - x) < 1e-6 && Math.abs(py - y) < 1e-6);
      const drawn = await page.evaluate(() => __murmel.graph.model.nodes.filter((n) => n.type !== 'Person').length);
      assert.equal(frame.shapes.length, drawn, 'every other node is drawn');
      assert.equal(frame.shapes.filter((s) => at(s.x, s.y)).length, 0, 'no hidden node is drawn');
      const segments = frame.strokes.flatMap((s) => s.segments);
      assert.ok(segments.length > 0, 'the edges among rooms and events are drawn');
      assert.equal(segments.filter(([x1, y1, x2, y2]) => at(x1, y1) || at(x2, y2)).length, 0,
        'no edge of a hidden node is drawn');
    } finally {
      // Shown again for the tests that follow, whatever happened above.
      if (await page.evaluate(() => __murmel.graph.model.hidden.has('Person'))) await chip.click();
    }
    assert.equal(await chip.evaluate((c) => c.classList.contains('off')), false);
    const all = await recordFrame(page);
    assert.equal(all.shapes.length, await page.evaluate(() => __murmel.graph.model.nodes.length));
  });

  test('clicking a node opens its detail; a relation leads to the other entity', async () => {
    await cool(page);
    const id = await nodeId(page, '김민수');
    await clickNode(page, id);
    await page.locator('#graphView .gpanel').waitFor(WAIT);
    await page.waitForFunction(() => document.querySelector('#graphView .gp-name')?.textContent === '김민수', null, WAIT);
    const { entity } = await callService(base, `/api/v1/graph/entities/${id}`);
    const panel = page.locator('#graphView .gpanel');
    assert.equal(await panel.locator('.gp-kind').innerText(), '사람 · 규칙');
    assert.equal(await panel.locator('h4').first().innerText(), `관계 ${entity.relations.length}`);
    assert.equal(await panel.locator('h4').last().innerText(), `근거 메시지 ${entity.evidence.length}`);
    assert.equal(await panel.locator('.grel-line').count(), entity.relations.length);
    const family = entity.relations.find((r) => r.other.name === '가족방');
    const familyLine = await panel.locator('.grel-line', { hasText: '가족방' }).innerText();
    assert.equal(familyLine.replace(/\s+/g, ''), `${family.direction === 'out' ? '→' : '←'}참여가족방`);
    assert.equal(await page.evaluate(() => __murmel.graph.model.selected), id);

    await panel.locator('.grel-line', { hasText: '가족방' }).click();
    await page.waitForFunction(() => document.querySelector('#graphView .gp-name')?.textContent === '가족방', null, WAIT);
    assert.equal(await panel.locator('.gp-kind').innerText(), '대화방 · 규칙');
    assert.equal(await page.evaluate(() => __murmel.graph.model.selected), family.other.id);

    await panel.getByRole('button', { name: '닫기' }).click();
    assert.equal(await panel.isVisible(), false);
    assert.equal(await page.evaluate(() => __murmel.graph.model.selected), null);
  });

  test('selecting one entity and quickly another shows only the second', async () => {
    await cool(page);
    const first = await nodeId(page, '박지훈');
    const second = await nodeId(page, '엄마');
    let arrived;
    let open;
    const held = new Promise((resolve) => { arrived = resolve; });
    const gate = new Promise((resolve) => { open = resolve; });
    const url = `**/api/v1/graph/entities/${first}`;
    await page.route(url, async (route) => {
      arrived();
      await gate;
      await route.continue();
    });
    const mark = await fetchMark(page);
    try {
      await clickNode(page, first);
      await within(held, 'the first entity request');
      await clickNode(page, second);
      await page.waitForFunction(() => document.querySelector('#graphView .gp-name')?.textContent === '엄마', null, WAIT);
    } finally {
      open();
    }
    await waitForFetchDone(page, mark, `/api/v1/graph/entities/${first}$`);
    await page.unroute(url);
    assert.equal(await panelName(page), '엄마');
    assert.equal(await page.evaluate(() => __murmel.graph.model.selected), second);
    assert.equal(await page.locator('#graphView .gpanel').count(), 1);
  });

  test('names from the archive stay text in the panel and the tooltip', async () => {
    await cool(page);
    const id = await nodeId(page, HOSTILE);
    const at = await nodePoint(page, id);
    await page.mouse.move(at.x, at.y);
    await page.locator('#graphView .gtip').waitFor(WAIT);
    assert.equal(await page.locator('#graphView .gtip').innerText(), `${HOSTILE} · 사람`);
    await page.mouse.click(at.x, at.y);
    await page.waitForFunction((n) => document.querySelector('#graphView .gp-name')?.textContent === n, HOSTILE, WAIT);
    assert.ok(await page.locator('#graphView .gmsg-body', { hasText: '<b>굵게</b>' }).isVisible());
    assert.equal(await page.locator('#graphView img, #graphView .gmsg-body b').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test('an evidence message jumps to that message in its room', async () => {
    await cool(page);
    const id = await page.evaluate(() => __murmel.graph.model.nodes.find((n) => n.type === 'Event')?.id);
    assert.ok(id, 'the rules made an event');
    const { entity } = await callService(base, `/api/v1/graph/entities/${id}`);
    const message = entity.evidence[0];
    await clickNode(page, id);
    await page.waitForFunction((n) => document.querySelector('#graphView .gp-name')?.textContent === n, entity.name, WAIT);
    const item = page.locator('#graphView .gpanel > .gmsg').first();
    assert.equal((await item.innerText()).replace(/\s+/g, ' '),
      `${message.room} ${message.sender} 2025년 3월 10일 월 오전 9:00 ${message.body}`);
    await item.click();
    await page.locator(`#thread .msg.flash[data-id="${message.id}"]`).waitFor(WAIT);
    assert.equal(await page.locator('#roomTitle').innerText(), message.room);
    assert.equal(await page.evaluate((m) => __murmel.graph.slugOf(m), message.id), message.slug);
    await openGraph(page);
  });

  test('refreshing the rule graph forces a run, says what it found and reloads', async () => {
    const mark = await fetchMark(page);
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/ai/graph/rules') && r.request().method() === 'POST');
    await page.getByRole('button', { name: '규칙 그래프 갱신' }).click();
    const run = await (await answered).json();
    assert.ok(run.events > 0 && run.tasks > 0, JSON.stringify(run));
    await waitForToast(page, `규칙 그래프를 갱신했습니다 · 일정 ${run.events} · 할 일 ${run.tasks}`);
    await waitForFetchDone(page, mark, GRAPH_LOAD);
    const posted = (await fetchedSince(page, mark)).filter((f) => f.url === '/api/ai/graph/rules');
    assert.deepEqual(posted.map((f) => JSON.parse(f.body)), [{ force: true }]);
  });

  test('extracting without an AI connection sends to the AI settings', async () => {
    const mark = await fetchMark(page);
    await page.getByRole('button', { name: 'AI로 추출' }).click();
    await waitForToast(page, '먼저 AI 연결을 고르세요');
    assert.equal(await page.evaluate(() => __murmel.view()), 'ai');
    assert.equal(await page.locator('#graphView').isVisible(), false);
    assert.ok(await page.locator('#aiSheet').isVisible(), 'the settings sheet is open');
    assert.equal((await fetchedSince(page, mark)).filter((f) => f.url.includes('/graph/estimate')).length, 0);
    await page.locator('#aiSheet').getByRole('button', { name: '닫기' }).click();
    await openGraph(page);
  });

  test('extraction: the estimate, progress while it runs, dashed AI edges, then nothing new', async () => {
    const { rooms } = await callService(base, '/api/v1/rooms');
    await callService(base, '/api/ai/settings', { provider: 'openai', key: 'sk-test-graph-5e1f', endpoint: mock.endpoint });
    await callService(base, '/api/ai/rooms', { rooms: rooms.map((r) => r.slug) });
    await callService(base, '/api/ai/consent', { provider: 'openai', accept: true });
    const estimate = await callService(base, '/api/ai/graph/estimate');
    assert.equal(estimate.chunks, 3, JSON.stringify(estimate));
    mock.onChat((request) => completion(extractionAnswer(request), { delayMs: 700 }));

    await page.getByRole('button', { name: 'AI로 추출' }).click();
    const dialog = page.locator('#aiModal');
    await dialog.getByText('AI로 그래프 추출').waitFor(WAIT);
    const text = await dialog.innerText();
    for (const part of [`${estimate.messages}개`, '3묶음', `${estimate.provider} · ${estimate.model}`,
      `약 ${(estimate.input_tokens / 1000).toFixed(1)}천`, `약 ${(estimate.output_tokens / 1000).toFixed(1)}천`, '—',
      'API 사용량만큼 과금됩니다. 모델 단가를 몰라 금액은 표시하지 않습니다.',
      '진행 중 언제든 취소할 수 있고, 끝난 부분은 저장되어 다음에는 새 메시지만 보냅니다.']) {
      assert.ok(text.includes(part), `${part} in ${text}`);
    }
    await dialog.getByRole('button', { name: '추출 시작' }).click();

    const progress = page.locator('#graphView .gprog');
    await progress.waitFor(WAIT);
    assert.ok(await page.getByRole('button', { name: 'AI로 추출' }).isDisabled());
    await page.waitForFunction(() => /^추출 중 [0-3]\/3 · .+ · 엔티티 \d+ · 관계 \d+ · 토큰 \d+$/
      .test(document.querySelector('#graphView .gprog-text').textContent), null, WAIT);
    await waitForToast(page, 'AI 추출 완료 · 엔티티 3 · 관계 3');
    assert.match(await page.locator('#graphView .gprog-text').innerText(), /^완료 3\/3 · 엔티티 3 · 관계 3 · 토큰 381$/);
    assert.equal(await page.locator('#graphView .gprog-bar').evaluate((b) => b.style.width), '100%');
    assert.equal(await page.getByRole('button', { name: 'AI로 추출' }).isDisabled(), false);
    await progress.waitFor({ state: 'hidden', timeout: WAIT.timeout });
    assert.equal(mock.chats().length, 3);

    // The reload after the job holds the three projects and the AI's relations.
    await page.waitForFunction(() => __murmel.graph.model.nodes.filter((n) => n.type === 'Project').length === 3, null, WAIT);
    const frame = await recordFrame(page);
    const { edges } = frame;
    assert.equal(edges.filter((e) => e.origin === 'llm').length, 3);
    const dashOf = (edge) => {
      const found = frame.strokes.find((s) => s.segments.some(([x1, y1, x2, y2]) =>
        x1 === edge.s[0] && y1 === edge.s[1] && x2 === edge.t[0] && y2 === edge.t[1]));
      assert.ok(found, 'every edge is drawn');
      return found.dash.length > 0;
    };
    for (const edge of edges) assert.equal(dashOf(edge), edge.origin === 'llm', `${edge.origin} edge`);
    assert.equal(await page.locator('#graphView .glegend').innerText().then((t) => /규칙\s*AI 추출/.test(t)), true);

    // A room's detail marks the AI's relation with its confidence.
    await cool(page);
    await clickNode(page, await nodeId(page, '가족방'));
    await page.waitForFunction(() => document.querySelector('#graphView .gp-name')?.textContent === '가족방', null, WAIT);
    const line = page.locator('#graphView .grel-line', { hasText: '스터디' });
    assert.equal(await line.locator('.tag').innerText(), 'AI 90%');
    await line.click();
    await page.waitForFunction(() => /^스터디/.test(document.querySelector('#graphView .gp-name')?.textContent), null, WAIT);
    assert.equal(await page.locator('#graphView .gp-kind').innerText(), '프로젝트 · AI 추출');
    await page.locator('#graphView .gpanel').getByRole('button', { name: '닫기' }).click();

    // Everything has been read: the start button says so and cannot be pressed.
    await page.getByRole('button', { name: 'AI로 추출' }).click();
    await dialog.getByText('AI로 그래프 추출').waitFor(WAIT);
    assert.ok(await dialog.getByRole('button', { name: '새 메시지 없음' }).isDisabled());
    await dialog.getByRole('button', { name: '취소' }).click();
    assert.equal(await dialog.isVisible(), false);
  });

  test('a reload keeps the nodes shown where they are and puts new ones on the spiral', async () => {
    // Remove the AI's work, reload, extract it again behind the page's back, reload: the nodes of
    // the rules never move, the projects come back at their spiral places.
    await cool(page);
    await callService(base, '/api/ai/graph/reset', {});
    const snapshot = () => page.evaluate(async () => {
      const take = () => new Map(__murmel.graph.model.nodes.map((n) => [n.id, [n.x, n.y]]));
      const before = take();
      await __murmel.graph.load();
      const box = document.querySelector('#graphView canvas').getBoundingClientRect();
      return {
        before: [...before],
        after: __murmel.graph.model.nodes.map((n, i) => ({ id: n.id, i, x: n.x, y: n.y })),
        cx: box.width / 2,
        cy: box.height / 2,
      };
    });
    const removed = await snapshot();
    const before = new Map(removed.before);
    assert.equal(removed.after.length, before.size - 3);
    for (const node of removed.after) assert.deepEqual([node.x, node.y], before.get(node.id));

    await cool(page);
    const started = await callService(base, '/api/ai/graph/extract', {});
    assert.equal((await pollJob(base, started.job)).status, 'done');
    const added = await snapshot();
    const kept = new Map(added.before);
    const fresh = added.after.filter((n) => !kept.has(n.id));
    assert.equal(fresh.length, 3);
    for (const node of added.after) {
      if (kept.has(node.id)) {
        assert.deepEqual([node.x, node.y], kept.get(node.id));
        continue;
      }
      const radius = 40 + 9 * Math.sqrt(node.i);
      assert.ok(Math.abs(node.x - (added.cx + Math.cos(node.i * 2.39996) * radius)) < 1e-9, `x of ${node.i}`);
      assert.ok(Math.abs(node.y - (added.cy + Math.sin(node.i * 2.39996) * radius)) < 1e-9, `y of ${node.i}`);
    }
  });

  test('removing the AI extraction asks first, then leaves the rule graph', async () => {
    const questions = [];
    const answer = (accept) => page.once('dialog', (dialog) => {
      questions.push(dialog.message());
      return accept ? dialog.accept() : dialog.dismiss();
    });
    const button = page.getByRole('button', { name: 'AI 추출 지우기' });
    assert.equal(await button.getAttribute('title'), 'AI가 만든 엔티티·관계만 지웁니다. 규칙 그래프는 남습니다');

    answer(false);
    let mark = await fetchMark(page);
    await button.click();
    await settle(page);
    assert.equal(questions.length, 1);
    assert.equal(questions[0], 'AI가 추출한 엔티티·관계를 모두 지울까요? 규칙 그래프는 남고, 다음 추출 때 다시 보냅니다.');
    assert.deepEqual((await fetchedSince(page, mark)).filter((f) => f.method === 'POST'), []);
    assert.equal(await page.evaluate(() => __murmel.graph.model.edges.filter((e) => e.origin === 'llm').length), 3);

    answer(true);
    mark = await fetchMark(page);
    await button.click();
    await waitForToast(page, 'AI 추출을 지웠습니다 · 엔티티 3 · 관계 3');
    await waitForFetchDone(page, mark, GRAPH_LOAD);
    const posted = (await fetchedSince(page, mark)).filter((f) => f.method === 'POST');
    assert.deepEqual(posted.map((f) => [f.url, JSON.parse(f.body)]), [['/api/ai/graph/reset', {}]]);
    const left = await page.evaluate(() => ({
      llm: __murmel.graph.model.nodes.filter((n) => n.origin === 'llm').length + __murmel.graph.model.edges.filter((e) => e.origin === 'llm').length,
      rule: __murmel.graph.model.nodes.length,
    }));
    assert.deepEqual(left, { llm: 0, rule: (await callService(base, '/api/v1/graph?limit=700')).nodes.length });
  });

  test('a running extraction can be cancelled', async () => {
    // The model sends one piece and then nothing until the call is given up.
    mock.onChat(() => ({ hold: true, pieces: ['{"entities":'] }));
    const chats = mock.chats().length;
    await page.getByRole('button', { name: 'AI로 추출' }).click();
    await page.locator('#aiModal').getByRole('button', { name: '추출 시작' }).click();
    await page.waitForFunction(() => /^추출 중 0\/3/.test(document.querySelector('#graphView .gprog-text').textContent), null, WAIT);
    await waitUntil(() => mock.chats().length === chats + 1, 'the first chunk at the model');
    const mark = await fetchMark(page);
    await page.locator('#graphView .gprog').getByRole('button', { name: '취소' }).click();
    await waitForToast(page, '추출을 취소했습니다(끝난 부분은 저장됨)');
    const cancels = (await fetchedSince(page, mark)).filter((f) => /^\/api\/ai\/jobs\/\d+\/cancel$/.test(f.url));
    assert.equal(cancels.length, 1);
    assert.equal(cancels[0].method, 'POST');
    assert.equal(await page.getByRole('button', { name: 'AI로 추출' }).isDisabled(), false);
    assert.match(await page.locator('#graphView .gprog-text').innerText(), /^완료 0\/3/);
    await page.locator('#graphView .gprog').waitFor({ state: 'hidden', timeout: WAIT.timeout });
    assert.equal(mock.chats().length, chats + 1, 'no further chunk was sent');
  });

  test('a press on the empty canvas clears the selection; a drag pans; the wheel zooms at the pointer', async () => {
    await cool(page);
    await clickNode(page, await nodeId(page, '이서연'));
    await page.waitForFunction(() => document.querySelector('#graphView .gp-name')?.textContent === '이서연', null, WAIT);
    const box = await page.locator('#graphView canvas').boundingBox();
    const empty = { x: box.x + 8, y: box.y + 8 };
    assert.equal(await page.evaluate(([x, y]) => __murmel.graph.hit(x, y), [8, 8]), null, 'nothing at the corner');
    await page.mouse.click(empty.x, empty.y);
    assert.equal(await page.locator('#graphView .gpanel').isVisible(), false);
    assert.equal(await page.evaluate(() => __murmel.graph.model.selected), null);

    const start = await page.evaluate(() => ({ x: __murmel.graph.model.x, y: __murmel.graph.model.y, k: __murmel.graph.model.k }));
    await page.mouse.move(empty.x, empty.y);
    await page.mouse.down();
    await page.mouse.move(empty.x + 40, empty.y + 25, { steps: 4 });
    await page.mouse.up();
    const panned = await page.evaluate(() => ({ x: __murmel.graph.model.x, y: __murmel.graph.model.y, k: __murmel.graph.model.k, fit: __murmel.graph.model.autoFit }));
    assert.ok(Math.abs(panned.x - start.x - 40) < 1e-6 && Math.abs(panned.y - start.y - 25) < 1e-6,
      JSON.stringify({ start, panned }));
    assert.equal(panned.k, start.k);
    assert.equal(panned.fit, false, 'a drag ends the automatic fit');

    const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    await page.evaluate(() => {
      window.__wheel = { delta: 0, at: null };
      const canvas = document.querySelector('#graphView canvas');
      canvas.addEventListener('wheel', (e) => {
        const box = canvas.getBoundingClientRect();
        window.__wheel.delta += e.deltaY;
        window.__wheel.at = [e.clientX - box.left, e.clientY - box.top];
      });
    });
    await page.mouse.move(at.x, at.y);
    await page.mouse.wheel(0, -200);
    await page.waitForFunction(() => window.__wheel.delta !== 0, null, WAIT);
    await settle(page);
    const zoomed = await page.evaluate(() => ({
      k: __murmel.graph.model.k, world: __murmel.graph.toWorld(...window.__wheel.at), ...window.__wheel,
    }));
    assert.ok(zoomed.delta < 0);
    const k = Math.min(4, panned.k * Math.exp(-0.0015 * zoomed.delta));
    assert.ok(Math.abs(zoomed.k - k) < 1e-9, `k ${zoomed.k}, expected ${k}`);
    // The graph point under the pointer is where it was before the zoom.
    const [sx, sy] = zoomed.at;
    const world = { x: (sx - panned.x) / panned.k, y: (sy - panned.y) / panned.k };
    assert.ok(Math.abs(zoomed.world.x - world.x) < 1e-6 && Math.abs(zoomed.world.y - world.y) < 1e-6,
      JSON.stringify({ world, zoomed }));
  });

  test('search dims the others; Enter selects the first match and centres it', async () => {
    // The view is no longer fitted by itself (the pointer test above zoomed): centring holds.
    await cool(page);
    assert.equal(await page.evaluate(() => __murmel.graph.model.selected), null);
    await page.locator('#graphView .gsearch').fill('방');
    const state = await page.evaluate(() => {
      __murmel.graph.draw();
      return __murmel.graph.model.nodes.map((n) => ({ id: n.id, name: n.name, dim: n.dim }));
    });
    for (const node of state) assert.equal(node.dim, !node.name.includes('방'), node.name);
    await page.locator('#graphView .gsearch').press('Enter');
    const first = state.find((n) => n.name.includes('방'));
    await page.waitForFunction((name) => document.querySelector('#graphView .gp-name')?.textContent === name, first.name, WAIT);
    const placed = await page.evaluate((id) => {
      const node = __murmel.graph.model.byId.get(id);
      const canvas = document.querySelector('#graphView canvas').getBoundingClientRect();
      return { x: __murmel.graph.model.x + node.x * __murmel.graph.model.k, y: __murmel.graph.model.y + node.y * __murmel.graph.model.k, w: canvas.width, h: canvas.height };
    }, first.id);
    assert.ok(Math.abs(placed.x - (placed.w / 2 - 160)) < 0.5, `x ${placed.x}`);
    assert.ok(Math.abs(placed.y - placed.h / 2) < 0.5, `y ${placed.y}`);
    await page.locator('#graphView .gsearch').fill('');
  });

  test('reached only its own service and logged no error', () => assertCleanRun(session));
});

// The AI view in a real browser, against the real service whose provider and sign-in server are
// loopback mocks: settings, consent, rooms, streamed answers, citations, cancel and sign-in.
// Usage: node tests/browser/ai.test.mjs (MURMEL_BIN_DIR names the folder of murmel-app; exits 77
// when Chromium, the npm packages or the program are missing).

import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { numbered, pcExport } from './fixtures.mjs';
import {
  Sandbox, WAIT, assertCleanRun, callService, exitUnlessReady, launchBrowser, openPage, serve,
} from './harness.mjs';
import { SIGN_IN_EMAIL, completion, signInEnv, startMockProvider } from './mock_provider.mjs';

exitUnlessReady();

const KEY = 'sk-test-browser-7f3a91';
const HOSTILE_BODY = '<img src=x onerror="window.__pwned=1">위험한 본문';

// A room of 450 messages: its oldest ones are two pages away from the newest.
const PROJECT = pcExport('프로젝트방', numbered(450, '2025-03-03', (i) =>
  (i === 20 ? '금요일 회의 안건 정리했어요' : `진행 메모 ${i}`)));
const CLUB = pcExport('동아리', [
  { day: '2025-03-04', time: '09:00', sender: '박지훈', body: HOSTILE_BODY },
  { day: '2025-03-04', time: '09:01', sender: '최유나', body: '다음 모임은 토요일' },
]);

// ---- one service with its own archive, mock and stand-in browser per test ----

let browser;
let world;

async function startWorld() {
  const sandbox = new Sandbox();
  const mock = await startMockProvider();
  Object.assign(sandbox.extraEnv, signInEnv(mock));
  // The system browser: follows the sign-in page's redirect back to the service's listener.
  sandbox.writeProgram('xdg-open', '#!/bin/sh\ncurl -s -L "$1" >/dev/null 2>&1 &\n');
  sandbox.writeInbox({ 'KakaoTalk_project.txt': PROJECT, 'KakaoTalk_club.txt': CLUB });
  sandbox.inboxSync();
  const server = await serve(sandbox);
  const call = (route, body) => callService(server.base, route, body);
  const rooms = (await call('/api/v1/rooms')).rooms;
  const slug = (title) => rooms.find((r) => r.title === title).slug;
  const messageId = async (q) => (await call(`/api/v1/search?q=${encodeURIComponent(q)}`)).messages[0].id;
  return { sandbox, mock, server, call, slug, messageId, sessions: [] };
}

before(async () => {
  const sandbox = new Sandbox();
  browser = await launchBrowser(sandbox);
});

after(async () => {
  await browser?.close();
});

afterEach(async () => {
  if (!world) return;
  for (const session of world.sessions) await session.close();
  await world.server.stop();
  await world.mock.close();
  world.sandbox.remove();
  world = null;
});

async function open() {
  const session = await openPage(browser, world.server.base);
  world.sessions.push(session);
  await session.page.waitForFunction(() => document.querySelectorAll('#rooms .room').length === 2, null, WAIT);
  return session;
}

async function openAiView(session) {
  await session.page.getByRole('tab', { name: 'AI' }).click();
  await session.page.locator('#aiView').waitFor({ state: 'visible', ...WAIT });
}

// OpenAI at the mock's address; a stored key, chosen rooms and consent as asked.
async function configure({ key = true, rooms = true, consent = true } = {}) {
  await world.call('/api/ai/settings', {
    provider: 'openai', model: 'gpt-5-mini', endpoint: `${world.mock.base}/v1`,
    ...(key ? { key: KEY } : {}),
  });
  if (rooms) await world.call('/api/ai/rooms', { rooms: [world.slug('프로젝트방'), world.slug('동아리')] });
  if (consent) await world.call('/api/ai/consent', { provider: 'openai', accept: true });
}

// A fresh world configured as `configure` does with `options`, its page open on the AI view once
// the provider shows.
async function openConfigured(options) {
  world = await startWorld();
  await configure(options);
  const session = await open();
  await openAiView(session);
  await session.page.locator('#aiConn .text', { hasText: 'OpenAI' }).waitFor(WAIT);
  return session;
}

async function askFromPage(page, question) {
  await page.locator('#aiQ').fill(question);
  await page.locator('#aiQ').press('Enter');
}

// The gates answer 409 (no consent) or 400 (no room chosen) by design; Chromium logs each.
const GATE_ANSWER = /^console: Failed to load resource: the server responded with a status of (409 \(Conflict\)|400 \(Bad Request\)) \(http:\/\/127\.0\.0\.1:\d+\/api\/ai\/chat\)$/;


async function lastTurnText(page) {
  return page.locator('#aiLog .turn.assistant .abubble').last().innerText();
}

// Every file under `folder`, recursively.
function filesUnder(folder) {
  return readdirSync(folder, { recursive: true })
    .map((name) => path.join(folder, name))
    .filter((file) => statSync(file).isFile());
}

describe('the AI view', () => {
  test('switching views: titles, wide layout, the thread comes back with its room', async () => {
    world = await startWorld();
    const session = await open();
    const { page } = session;
    await page.locator('#rooms .room', { hasText: '동아리' }).click();
    await page.waitForFunction(() => document.querySelectorAll('#thread .msg').length === 2, null, WAIT);
    await openAiView(session);
    assert.equal(await page.locator('#roomTitle').innerText(), 'AI에게 묻기');
    assert.equal(await page.locator('#thread').isVisible(), false);
    assert.equal(await page.locator('.side').isVisible(), false, 'the side column gives way');
    assert.equal(await page.locator('#aiLog h2').innerText(), '내 대화에 물어보기');
    assert.equal(await page.locator('#aiLog .chip').count(), 4);
    assert.equal(await page.locator('#aiConn').innerText(), 'AI 연결 설정');
    assert.match(await page.locator('#aiRoomsBtn').getAttribute('class'), /warn/);
    await page.getByRole('tab', { name: '대화' }).click();
    assert.equal(await page.locator('#roomTitle').innerText(), '동아리');
    assert.equal(await page.locator('#thread .msg').count(), 2);
    // The graph routes join the agents pane's list.
    assert.equal(await page.locator('ul.routes li').count(), 9);

    // A room opened by an import while the AI view shows keeps to the thread's head.
    await openAiView(session);
    world.sandbox.writeInbox({ 'KakaoTalk_new.txt': pcExport('새방', [
      { day: '2025-06-01', time: '10:00', sender: '김민수', body: '새로 온 대화' },
    ]) });
    await page.locator('#syncNow').click();
    await page.waitForFunction(() => window.__toasts.includes('1개 파일을 쌓았습니다'), null, WAIT);
    await page.waitForFunction(() => document.querySelectorAll('#rooms .room').length === 3, null, WAIT);
    await page.waitForFunction(() => document.querySelector('#thread .msg')?.textContent.includes('새로 온 대화'), null, WAIT);
    assert.equal(await page.locator('#roomTitle').innerText(), 'AI에게 묻기');
    assert.equal(await page.locator('#thread').isVisible(), false);
    await page.getByRole('tab', { name: '대화' }).click();
    assert.equal(await page.locator('#roomTitle').innerText(), '새방');
    assertCleanRun(session, (p) => GATE_ANSWER.test(p));
  });

  test('a provider is chosen and its key saved: consent is asked next, the key never shows again', async () => {
    world = await startWorld();
    await world.call('/api/ai/settings', { provider: 'openai', endpoint: `${world.mock.base}/v1`, activate: false });
    const session = await open();
    const { page } = session;
    await openAiView(session);
    await page.locator('#aiConn').click();
    await page.locator('.prow', { hasText: 'OpenAI' }).click();
    assert.equal(await page.locator('#aiKey').getAttribute('placeholder'), '키를 붙여 넣으세요');
    await page.locator('#aiKey').fill(KEY);
    await page.locator('#aiModel').fill('gpt-5-mini');
    await page.getByRole('button', { name: '저장하고 사용' }).click();

    const dialog = page.locator('#aiModal');
    await dialog.getByText('대화 원문이 외부 AI로 전송됩니다').waitFor(WAIT);
    assert.equal(await page.locator('#aiResult').innerText(), '저장했습니다.');
    const agree = dialog.getByRole('button', { name: '동의하고 계속' });
    assert.equal(await agree.isDisabled(), true, 'agreeing needs the box ticked');
    await dialog.getByRole('button', { name: '취소' }).click();
    assert.equal(await dialog.isVisible(), false);

    const row = page.locator('.prow', { hasText: 'OpenAI' });
    assert.deepEqual(await row.locator('.tag').allInnerTexts(), ['사용 중', '키 저장됨']);
    assert.equal(await page.locator('#aiKey').inputValue(), '');
    assert.equal(await page.locator('#aiKey').getAttribute('placeholder'), '저장된 키 사용 중 — 바꿀 때만 입력');
    assert.match(await page.locator('#aiConn').innerText(), /OpenAI.* · gpt-5-mini$/);
    assert.equal((await page.content()).includes(KEY), false, 'the page never holds the stored key');
    for (const file of filesUnder(world.sandbox.root)) {
      assert.equal(readFileSync(file, 'latin1').includes(KEY), false, `${file} holds no clear key`);
    }
    assert.equal(world.mock.requests.length, 0, 'saving reaches no provider');

    // Agreeing later, from the sheet's own save.
    await page.getByRole('button', { name: '저장', exact: true }).click();
    await dialog.getByRole('checkbox').check();
    await agree.click();
    await page.locator('.consented').waitFor(WAIT);
    assert.equal((await world.call('/api/ai/settings')).providers.find((p) => p.id === 'openai').consented, true);
    await page.locator('.consented').getByRole('button', { name: '동의 철회' }).click();
    await page.locator('.consented').waitFor({ state: 'detached', ...WAIT });
    assertCleanRun(session, (p) => GATE_ANSWER.test(p));
  });

  test('a refused consent sends nothing; agreeing sends the question', async () => {
    const session = await openConfigured({ consent: false });
    const { page } = session;

    // Enter inside a Korean input composition does not send; Shift+Enter breaks the line.
    await page.locator('#aiQ').fill('회의');
    await page.locator('#aiQ').evaluate((area) => area.dispatchEvent(new KeyboardEvent('keydown', {
      key: 'Enter', isComposing: true, bubbles: true, cancelable: true,
    })));
    await page.locator('#aiQ').press('Shift+Enter');
    assert.equal(await page.locator('#aiQ').inputValue(), '회의\n');
    assert.equal(await page.locator('#aiModal').isVisible(), false);

    await askFromPage(page, '금요일 회의 언제야?');
    const dialog = page.locator('#aiModal');
    await dialog.getByText('대화 원문이 외부 AI로 전송됩니다').waitFor(WAIT);
    assert.match(await dialog.innerText(), /OpenAI/);
    await dialog.getByRole('button', { name: '취소' }).click();
    await page.waitForTimeout(500);
    assert.equal(world.mock.requests.length, 0, 'nothing reached the provider');
    assert.equal(await page.locator('#aiLog .turn').count(), 0);
    assert.deepEqual(await session.toasts(), [], 'a declined consent is not an error');

    await askFromPage(page, '금요일 회의 언제야?');
    await dialog.getByRole('checkbox').check();
    await dialog.getByRole('button', { name: '동의하고 계속' }).click();
    await page.locator('#aiLog .ameta').waitFor(WAIT);
    assert.equal(world.mock.chats().length, 1);
    assert.equal(await lastTurnText(page), '안녕하세요');
    assert.equal(await page.locator('#aiLog .turn.user').innerText(), '금요일 회의 언제야?');
    assertCleanRun(session, (p) => GATE_ANSWER.test(p));
  });

  test('asking with no chosen room opens the room dialog: cancel drops it, saving resends', async () => {
    const session = await openConfigured({ rooms: false });
    const { page } = session;

    await askFromPage(page, '토요일 모임 언제?');
    const dialog = page.locator('#aiModal');
    await dialog.getByText('AI가 읽을 대화방').waitFor(WAIT);
    assert.deepEqual(await dialog.locator('.roomrow b').allInnerTexts(), ['동아리', '프로젝트방']);
    assert.deepEqual(await dialog.locator('.roomrow small').allInnerTexts(), ['2개 메시지', '450개 메시지']);
    await dialog.getByRole('button', { name: '취소' }).click();
    await page.waitForTimeout(300);
    assert.equal(world.mock.requests.length, 0);
    assert.deepEqual(await session.toasts(), []);

    await askFromPage(page, '토요일 모임 언제?');
    await dialog.locator('.roomrow', { hasText: '동아리' }).getByRole('checkbox').check();
    await dialog.getByRole('button', { name: '저장' }).click();
    await page.locator('#aiLog .ameta').waitFor(WAIT);
    assert.equal(world.mock.chats().length, 1);
    assert.equal(await page.locator('#aiRoomsBtn').innerText(), '분석할 방 1개');
    const prompt = JSON.stringify(world.mock.chats()[0].json.messages);
    assert.match(prompt, /다음 모임은 토요일/, 'the chosen room is read');
    assert.doesNotMatch(prompt, /진행 메모/, 'the room not chosen stays on this PC');
    assertCleanRun(session, (p) => GATE_ANSWER.test(p));
  });

  test('an answer streams in; citations are numbered per answer and a click lands on the message', async () => {
    const session = await openConfigured();
    const { page } = session;
    const cited = await world.messageId('안건');
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    world.mock.onChat(() => completion([
      '회의는 ', gate,
      `**금요일**입니다 [m:${cited}, m:999999] (m:${cited}) [m:424242]\n- 안건 정리\n- 장소 미정`,
    ], { usage: { prompt_tokens: 1234, completion_tokens: 56 } }));
    await askFromPage(page, '금요일 회의 안건 알려줘');

    // The first fragment is on screen while the answer is still running.
    await page.locator('#aiLog .abubble', { hasText: '회의는' }).waitFor(WAIT);
    assert.equal(await page.locator('#aiStop').isVisible(), true);
    assert.equal(await page.locator('#aiSend').isVisible(), false);
    assert.equal(await page.locator('#aiLog .ameta').count(), 0);
    release();

    await page.locator('#aiLog .ameta').waitFor(WAIT);
    const answer = page.locator('#aiLog .turn.assistant .abubble').last();
    // Ids that are not among the answer's sources lead nowhere: they stay as written, unnumbered.
    assert.deepEqual(await answer.locator('.cite').allInnerTexts(), ['1', '1']);
    assert.equal(await answer.locator('.cite[data-id="999999"], .cite[data-id="424242"]').count(), 0);
    assert.match(await answer.locator('p').first().innerText(), /^회의는 금요일입니다 1\[m:999999\] 1 \[m:424242\]$/);
    assert.equal(await answer.locator('b').innerText(), '금요일');
    assert.deepEqual(await answer.locator('li').allInnerTexts(), ['안건 정리', '장소 미정']);
    assert.match(await answer.locator('.cite').first().getAttribute('title'), /^프로젝트방 · .+: 금요일 회의 안건 정리했어요$/);
    assert.match(await page.locator('#aiLog .ameta').innerText(), /^OpenAI.* · gpt-5-mini · 입력 1,234 \/ 출력 56 토큰 · \d+\.\d초$/);
    assert.equal(await page.locator('#aiLog .sources .shead').innerText(), '근거 메시지 1개');
    assert.match(await page.locator('#aiLog .src.cited').innerText(), /안건/);
    assert.equal(await page.locator('#aiSend').isVisible(), true);

    // The cited message is 430 messages back: the thread pages back to it.
    await answer.locator('.cite').first().click();
    const target = page.locator(`#thread .msg[data-id="${cited}"]`);
    await target.waitFor(WAIT);
    assert.match(await target.getAttribute('class'), /flash/);
    assert.equal(await page.locator('#roomTitle').innerText(), '프로젝트방');
    assert.equal(await page.locator('#thread').isVisible(), true);
    assert.equal(await page.locator('#aiView').isVisible(), false);
    assertCleanRun(session, (p) => GATE_ANSWER.test(p));
  });

  test('a dialog closed by a click beside it ends that question as a refusal; the next one goes', async () => {
    const session = await openConfigured({ consent: false });
    const { page } = session;
    const dialog = page.locator('#aiModal');
    const backdrop = () => dialog.click({ position: { x: 4, y: 4 } });
    const sends = [
      ['Enter', () => askFromPage(page, '금요일 회의 언제야?')],
      ['a suggestion chip', () => page.locator('#aiLog .chip').first().click()],
      ['보내기', async () => {
        await page.locator('#aiQ').fill('토요일 모임 언제?');
        await page.getByRole('button', { name: '보내기' }).click();
      }],
    ];
    const gates = [
      ['the consent dialog', '대화 원문이 외부 AI로 전송됩니다', async () => {}],
      ['the room dialog', 'AI가 읽을 대화방', async () => {
        await world.call('/api/ai/consent', { provider: 'openai', accept: true });
        await world.call('/api/ai/rooms', { rooms: [] });
      }],
    ];
    for (const [gate, title, arrange] of gates) {
      await arrange();
      for (const [how, send] of sends) {
        await send();
        await dialog.getByText(title).waitFor(WAIT);
        await backdrop();
        assert.equal(await dialog.isVisible(), false, `${gate} after ${how}`);
      }
    }
    assert.equal(world.mock.requests.length, 0, 'nothing reached the provider');
    assert.equal(await page.locator('#aiLog .turn').count(), 0);
    assert.deepEqual(await session.toasts(), [], 'a dialog closed is not an error');

    // Answered this time: the question goes.
    await askFromPage(page, '토요일 모임 언제?');
    await dialog.locator('.roomrow', { hasText: '동아리' }).getByRole('checkbox').check();
    await dialog.getByRole('button', { name: '저장' }).click();
    await page.locator('#aiLog .ameta').waitFor(WAIT);
    assert.equal(world.mock.chats().length, 1);
    assertCleanRun(session, (p) => GATE_ANSWER.test(p));
  });

  test('Ollama counts as this PC only at a loopback address; elsewhere it asks consent first', async () => {
    world = await startWorld();
    const session = await open();
    const { page } = session;
    await openAiView(session);
    await page.locator('#aiConn').click();
    const dialog = page.locator('#aiModal');
    const cases = [
      { address: 'http://127.0.0.1:11434', local: true },
      // Plain http is for this PC only: a server elsewhere is reached over https.
      { address: 'https://ollama.example.net:11434', local: false, host: 'ollama.example.net' },
      { address: 'http://localhost:11434', local: true },
    ];
    for (const c of cases) {
      const row = page.locator('.prow[data-id="ollama"]');
      await row.click();
      await page.locator('#aiEndpoint').fill(c.address);
      await page.locator('#aiModel').fill('llama3');
      await page.locator('#aiForm [data-act="save"]').click();
      await page.locator('#aiResult', { hasText: '저장했습니다.' }).waitFor(WAIT);
      const help = await page.locator('#aiForm .help').innerText();
      const destination = await page.locator('#aiForm .dest').innerText();
      if (c.local) {
        assert.equal(help, '이 PC의 Ollama 서버를 씁니다. 대화가 외부로 나가지 않습니다.', c.address);
        assert.equal(await dialog.isVisible(), false, `${c.address}: no consent asked`);
        assert.deepEqual(await row.locator('.tag').allInnerTexts(), ['사용 중'], c.address);
        continue;
      }
      assert.doesNotMatch(help, /외부로 나가지 않습니다/, c.address);
      assert.ok(destination.includes(c.host), destination);
      await dialog.getByText('대화 원문이 외부 AI로 전송됩니다').waitFor(WAIT);
      assert.ok((await dialog.locator('em').innerText()).includes(c.host));
      await dialog.getByRole('button', { name: '취소' }).click();
      assert.deepEqual(await row.locator('.tag').allInnerTexts(), ['사용 중', '외부 전송'], c.address);
    }
    assertCleanRun(session, (p) => GATE_ANSWER.test(p));
  });

  test('stopping an answer keeps what streamed and says so', async () => {
    const session = await openConfigured();
    const { page } = session;
    world.mock.onChat(() => completion(Array.from({ length: 60 }, (_, i) => `조각${i} `), { delayMs: 250 }));
    await askFromPage(page, '긴 답을 해줘');
    await page.locator('#aiLog .abubble', { hasText: '조각1' }).waitFor(WAIT);
    await page.locator('#aiStop').click();
    await page.locator('#aiLog .result.bad', { hasText: '중지했습니다.' }).waitFor(WAIT);
    const kept = await lastTurnText(page);
    assert.match(kept, /^조각0 조각1/);
    assert.doesNotMatch(kept, /조각59/);
    assert.equal(await page.locator('#aiSend').isVisible(), true);
    assert.equal(await page.locator('#aiStop').isVisible(), false);
    assertCleanRun(session, (p) => GATE_ANSWER.test(p));
  });

  test('answers and message bodies are shown as text, never run', async () => {
    const session = await openConfigured();
    const { page } = session;
    const hostile = await world.messageId('위험한');
    world.mock.onChat(() => completion([
      '<img src=x onerror="window.__pwned=2"> ',
      `[m:<script>window.__pwned=3</script>] [m:${hostile}] `,
      '**<b onmouseover=alert(1)>굵게</b>**',
    ]));
    await askFromPage(page, '위험한 본문 보여줘');
    await page.locator('#aiLog .ameta').waitFor(WAIT);
    const answer = page.locator('#aiLog .turn.assistant .abubble').last();
    assert.match(await answer.innerText(), /<img src=x onerror="window.__pwned=2">/);
    assert.match(await answer.innerText(), /\[m:<script>window.__pwned=3<\/script>\]/);
    assert.equal(await page.locator('#aiLog img, #aiLog script, #aiLog [onmouseover]').count(), 0);
    assert.deepEqual(await answer.locator('.cite').allInnerTexts(), ['1']);
    assert.equal(await answer.locator('.cite').getAttribute('title'), `동아리 · 박지훈: ${HOSTILE_BODY}`);
    assert.match(await page.locator('#aiLog .src.cited .sbody').innerText(), /<img src=x/);
    await page.locator('#aiLog .src.cited').click();
    await page.locator(`#thread .msg[data-id="${hostile}"]`).waitFor(WAIT);
    assert.equal(await page.locator('#thread img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined, 'nothing ran');
    assertCleanRun(session, (p) => GATE_ANSWER.test(p));
  });

  test('the model list loads without losing a key being typed; the connection test answers', async () => {
    world = await startWorld();
    await world.call('/api/ai/settings', { provider: 'openai', endpoint: `${world.mock.base}/v1` });
    const session = await open();
    const { page } = session;
    await openAiView(session);
    await page.locator('#aiConn').click();
    await page.locator('.prow', { hasText: 'OpenAI' }).click();
    await page.locator('#aiKey').fill('sk-typed-not-saved');
    await page.getByRole('button', { name: '목록 불러오기' }).click();
    await page.locator('#aiResult', { hasText: '모델 2개 — 모델 칸을 눌러 고르세요.' }).waitFor(WAIT);
    assert.equal(await page.locator('#aiKey').inputValue(), 'sk-typed-not-saved');
    assert.deepEqual(await page.locator('#aiModelList option').evaluateAll((o) => o.map((x) => x.value)),
      ['gpt-mock-1', 'gpt-mock-2']);
    const models = world.mock.requests.find((r) => r.path === '/v1/models');
    assert.equal(models.headers.authorization, 'Bearer sk-typed-not-saved');

    await page.locator('#aiModel').fill('gpt-mock-2');
    await page.getByRole('button', { name: '연결 테스트' }).click();
    await page.locator('#aiResult.ok').waitFor(WAIT);
    assert.match(await page.locator('#aiResult').innerText(), /^연결됨 · gpt-mock-2 · 응답 "안녕하세요" · \d+\.\d초$/);
    assert.equal(world.mock.chats().length, 1, 'a test sends one short check');
    assert.equal(world.mock.chats()[0].json.model, 'gpt-mock-2', 'the typed model was saved first');
    assertCleanRun(session, (p) => GATE_ANSWER.test(p));
  });

  test('signing in with a ChatGPT account through the system browser, and out again', async () => {
    world = await startWorld();
    const session = await open();
    const { page } = session;
    await openAiView(session);
    await page.locator('#aiConn').click();
    await page.locator('.prow[data-id="chatgpt"]').click();
    assert.equal(await page.locator('.login .lstate').innerText(), '로그인 안 됨');
    await page.getByRole('button', { name: 'ChatGPT로 로그인' }).click();
    await page.locator('.login .lstate', { hasText: `로그인됨 · ${SIGN_IN_EMAIL}` }).waitFor(WAIT);
    assert.equal(await page.locator('#aiLoginNote').innerText(), `${SIGN_IN_EMAIL} 로그인됨`);
    assert.ok(world.mock.requests.some((r) => r.path === '/api/accounts/oauth/token'));
    await page.getByRole('button', { name: '로그아웃' }).click();
    await page.locator('.login .lstate', { hasText: '로그인 안 됨' }).waitFor(WAIT);
    assert.equal(await page.getByRole('button', { name: 'ChatGPT로 로그인' }).count(), 1);
    assertCleanRun(session, (p) => GATE_ANSWER.test(p));
  });
});

// The web page in a real browser, against the real service: what a person sees and can do.
// Usage: node tests/browser/page.test.mjs (MURMEL_BIN_DIR names the folder of murmel-app;
// exits 77 when Chromium, the npm packages or the program are missing).

import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { numbered, pcExport } from './fixtures.mjs';
import {
  WAIT, appBinary, assertCleanRun, exitUnlessReady, fetchMark, fetchedSince, settle, startPageSession,
  waitForFetchDone, waitForToast,
} from './harness.mjs';

exitUnlessReady();


// ---- page helpers ----

function text(page, selector) {
  return page.locator(selector).innerText();
}


// Waits for a toast reading `wanted` shown after the first `mark` toasts.
async function waitForToastAfter(page, mark, wanted) {
  await page.waitForFunction(([m, t]) => window.__toasts.slice(m).includes(t), [mark, wanted], WAIT);
}

async function toastMark(page) {
  return page.evaluate(() => window.__toasts.length);
}

// Waits until `n` status polls started after `mark` have been answered and handled.
async function waitForPolls(page, mark, n) {
  await page.waitForFunction(
    ([m, k]) => window.__fetched.slice(m).filter((f) => f.url === '/api/app/status' && f.done).length >= k,
    [mark, n], { timeout: 30000 });
}





async function messageCount(page) {
  return page.locator('#thread .msg').count();
}

// Clicks a room and waits until its first page and its schedule candidates are shown.
async function openRoomByTitle(page, title, expected) {
  const mark = await fetchMark(page);
  await page.locator('#rooms .room', { hasText: title }).first().click();
  await waitForFetchDone(page, mark, '/messages\\?limit=200$');
  await waitForFetchDone(page, mark, '^/api/v1/schedule\\?');
  assert.equal(await text(page, '#roomTitle'), title);
  assert.equal(await messageCount(page), expected);
}

async function scrollThreadTo(page, top) {
  await page.evaluate((y) => { document.querySelector('#thread').scrollTop = y; }, top);
  await settle(page);
}

async function dispatchDrag(page, type, files = []) {
  await page.evaluate(([kind, list]) => {
    const data = new DataTransfer();
    for (const f of list) data.items.add(new File([f.text], f.name, { type: 'text/plain' }));
    document.body.dispatchEvent(new DragEvent(kind, { bubbles: true, cancelable: true, dataTransfer: data }));
  }, [type, files]);
}

// Holds the page's requests matching `pattern` until release(); `held` settles when the first
// one arrives.
async function holdRequests(page, pattern) {
  let arrived;
  let open;
  const held = new Promise((resolve) => { arrived = resolve; });
  const gate = new Promise((resolve) => { open = resolve; });
  await page.route(pattern, async (route) => {
    arrived();
    await gate;
    await route.continue();
  });
  return { held, release: () => open() };
}

async function getJson(base, route) {
  const response = await fetch(base + route);
  return response.json();
}


// ---- fixtures ----

const INBOX_ROOM = pcExport('인박스방', [
  { day: '2025-05-01', time: '09:00', sender: '김민수', body: '폴더에 넣은 대화' },
  { day: '2025-05-01', time: '09:01', sender: '이서연', body: '잘 들어왔네요' },
]);
const DROP_ROOM = pcExport('드롭방', [
  { day: '2025-05-02', time: '10:00', sender: '김민수', body: '끌어다 놓은 대화' },
  { day: '2025-05-02', time: '10:01', sender: '이서연', body: '하나' },
  { day: '2025-05-02', time: '10:02', sender: '이서연', body: '둘' },
]);

const GROUPING = [
  { day: '2025-01-06', time: '10:00', sender: '홍길동', body: '첫 줄', grouped: false },
  { day: '2025-01-06', time: '10:04', sender: '홍길동', body: '4분 뒤', grouped: true },
  { day: '2025-01-06', time: '10:09', sender: '홍길동', body: '5분 뒤', grouped: false },
  { day: '2025-01-06', time: '10:10', sender: '이영희', body: '다른 사람', grouped: false },
  { day: '2025-01-06', time: '10:11', sender: '홍길동', body: '다시 홍길동', grouped: false },
  { day: '2025-01-06', time: '23:58', sender: '홍길동', body: '자정 전', grouped: false },
  { day: '2025-01-07', time: '00:01', sender: '홍길동', body: '자정 뒤', grouped: false },
  { day: '2025-01-07', time: '00:02', sender: '홍길동', body: '바로 뒤', grouped: true },
];

const MARKUP_BODY = `Tom&Jerry <b>tag</b> "quoted" 'single' example`;
const HOSTILE = {
  title: '<img src=x onerror="window.__pwned=1">제목',
  sender: '<b>굵은이</b>',
  body: '<img src=x onerror="window.__pwned=2"><script>window.__pwned=3</script>',
};

// Base moment Monday 2025-03-10; candidates found by the service's Korean patterns.
const SCHEDULE = [
  { time: '09:00', body: '3월 14일 오후 2시 30분 회의실A동 킥오프', box: '14\n3월 14:30', badge: '약속', place: '회의실A동' },
  { time: '09:01', body: '다음 주 금요일 워크숍', box: '21\n3월', badge: '약속' },
  { time: '09:02', body: '3월 5일까지 제출해 주세요', box: '–', badge: '마감' },
  { time: '09:03', body: '확인 부탁드려요', box: '10\n3월 09:03', badge: '할 일' },
];

const ARCHIVE = {
  'a-schedule.txt': pcExport('일정방', [
    ...SCHEDULE.map((c) => ({ day: '2025-03-10', time: c.time, sender: '김민수', body: c.body })),
    { day: '2025-03-10', time: '09:10', sender: '이서연', body: '안녕하세요 여러분' },
  ]),
  'b-long.txt': pcExport('긴방', numbered(250, '2025-02-04', (i) => `긴방메시지 ${i}`)),
  'c-paging.txt': pcExport('페이징방',
    numbered(200, '2025-02-03', (i) => (i === 0 ? '맨 처음 말' : `짝꿍 메시지 ${i}`))),
  'd-hostile.txt': pcExport(HOSTILE.title, [
    { day: '2025-01-25', time: '12:00', sender: HOSTILE.sender, body: HOSTILE.body },
  ]),
  'e-markup.txt': pcExport('특수문자방', [
    { day: '2025-01-20', time: '12:00', sender: '김민수', body: MARKUP_BODY },
  ]),
  'f-grouping.txt': pcExport('묶음방', GROUPING),
};

// ---- a new, empty archive ----

describe('a new archive', () => {
  let world;
  let sandbox;
  let server;
  let session;
  let page;

  before(async () => {
    world = await startPageSession();
    ({ sandbox, server, session } = world);
    page = session.page;
  });

  after(async () => {
    await world?.close();
  });

  test('shows how to start, and nothing of KakaoTalk in a headless run', async () => {
    await page.getByText('내 대화를 내 PC에 쌓습니다').waitFor(WAIT);
    assert.equal(await text(page, '#roomTitle'), '시작하기');
    for (const step of ['카카오톡 채팅방에서 Ctrl+S', '이 창에 끌어다 놓기', '다른 에이전트가 읽기']) {
      assert.ok(await page.getByText(step).isVisible(), step);
    }
    await page.getByText('이 방에서 찾은 일정 표현이 없습니다.').waitFor(WAIT);
    assert.equal(await text(page, '#statPill'), '0개 메시지 · 0개 방');
    assert.equal(await page.locator('#roomCount').textContent(), '');

    const status = await getJson(server.base, '/api/app/status');
    assert.equal(status.app, false);
    assert.equal(await text(page, '#ver'), `v${status.version}`);
    assert.equal(await text(page, '#watchText'), 'inbox 자동 감시 중');

    // Two polls later the KakaoTalk controls are still nowhere.
    await page.waitForFunction(
      () => window.__fetched.filter((f) => f.url === '/api/app/status' && f.done).length >= 3,
      null, { timeout: 30000 });
    for (const label of ['카카오톡 확인 중', '가져오기', '카카오톡 열기']) {
      assert.equal(await page.getByText(label, { exact: true }).isVisible(), false, label);
    }
    assert.equal(await page.locator('#dock').isVisible(), false);
  });

  test('Korean text is set in the Pretendard font the service itself serves', async () => {
    // The page asks for the font once its first view is up. load() rejects when a subset file
    // fails and gives no face when the stylesheet is missing.
    await page.waitForFunction(() => [...document.styleSheets].some((sheet) => /pretendard/.test(sheet.href)));
    const faces = await page.evaluate(async () => {
      const loaded = await document.fonts.load('16px "Pretendard Variable"', '대화방 Murmel');
      return loaded.map((face) => face.status);
    });
    assert.ok(faces.length > 0, 'a Pretendard face covers the text');
    assert.ok(faces.every((status) => status === 'loaded'), faces.join());
    const family = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    assert.match(family, /^"Pretendard Variable"/);
  });

  test('an export put into the inbox folder shows up with a toast', async () => {
    sandbox.writeInbox({ 'inbox-room.txt': INBOX_ROOM });
    // The watcher takes the file once it has settled, then the poll notices the pass.
    await waitForToast(page, 'inbox에서 1개 파일을 쌓았습니다', 60000);
    await page.locator('#rooms .room', { hasText: '인박스방' }).waitFor(WAIT);
    await page.waitForFunction(() => document.querySelector('#roomTitle').textContent === '인박스방', null, WAIT);
    assert.equal(await messageCount(page), 2);
    assert.match(await text(page, '#watchText'), /^inbox 자동 감시 중 · 마지막 /);
  });

  test('the drop card follows drags in and out of the window', async () => {
    const drop = page.locator('#drop');
    await dispatchDrag(page, 'dragenter');
    await dispatchDrag(page, 'dragenter'); // entering a child element
    assert.ok(await drop.isVisible());
    assert.ok(await page.getByText('놓으면 바로 쌓입니다').isVisible());
    await dispatchDrag(page, 'dragleave');
    assert.ok(await drop.isVisible(), 'still over the window');
    await dispatchDrag(page, 'dragleave');
    assert.equal(await drop.isVisible(), false);
  });

  test('dropping a file that is not .txt is refused and nothing is posted', async () => {
    const mark = await fetchMark(page);
    await dispatchDrag(page, 'dragenter');
    await dispatchDrag(page, 'drop', [{ name: 'chat.csv', text: 'a,b\n1,2\n' }]);
    await waitForToast(page, '카카오톡에서 내보낸 .txt 파일만 넣을 수 있습니다');
    assert.equal(await page.locator('#drop').isVisible(), false);
    await settle(page);
    const posts = (await fetchedSince(page, mark)).filter((f) => f.method === 'POST');
    assert.deepEqual(posts, []);
  });

  test('dropping an export ingests it and opens the newest room', async () => {
    const mark = await fetchMark(page);
    await dispatchDrag(page, 'dragenter');
    await dispatchDrag(page, 'drop', [{ name: '드롭방.TXT', text: DROP_ROOM }]);
    await waitForToast(page, '새 메시지 3개를 쌓았습니다');
    await page.waitForFunction(() => document.querySelector('#roomTitle').textContent === '드롭방', null, WAIT);
    const toasts = await session.toasts();
    assert.ok(toasts.includes('1개 파일 적재 중…'), toasts.join(' | '));
    const [upload] = (await fetchedSince(page, mark)).filter((f) => f.url === '/api/import');
    assert.deepEqual(JSON.parse(upload.body), { files: [{ name: '드롭방.TXT', text: DROP_ROOM }] });
    assert.equal(await page.locator('#rooms .room').count(), 2);
    assert.equal(await text(page, '#statPill'), '5개 메시지 · 2개 방');
  });

  test('dropping the same export again says it is already there', async () => {
    await dispatchDrag(page, 'drop', [{ name: 'again.txt', text: DROP_ROOM }]);
    await waitForToast(page, '이미 쌓인 대화입니다');
    assert.equal(await text(page, '#statPill'), '5개 메시지 · 2개 방');
  });

  test('a pass the page started is told once: the status poll does not tell it again', async () => {
    const exportOf = (title) => pcExport(title, [{ day: '2025-05-03', time: '11:00', sender: '김민수', body: title }]);
    const cases = [
      {
        how: 'a drop',
        said: '새 메시지 1개를 쌓았습니다',
        act: () => dispatchDrag(page, 'drop', [{ name: '셋째.txt', text: exportOf('셋째방') }]),
        route: '/api/import',
      },
      {
        how: 'loading now',
        said: '1개 파일을 쌓았습니다',
        // Taken by the button's pass: the watcher leaves a file this young alone.
        act: async () => {
          sandbox.writeInbox({ 'fourth.txt': exportOf('넷째방') });
          await page.getByRole('button', { name: '지금 적재' }).click();
        },
        route: '/api/sync',
      },
    ];
    for (const c of cases) {
      const toasts = await toastMark(page);
      const mark = await fetchMark(page);
      await c.act();
      await waitForFetchDone(page, mark, `^${c.route}$`);
      await waitForToastAfter(page, toasts, c.said);
      // Two poll ticks after the answer, at the least.
      await waitForPolls(page, await fetchMark(page), 3);
      const later = (await session.toasts()).slice(toasts);
      assert.deepEqual(later.filter((t) => t.startsWith('inbox에서')), [], `${c.how}: ${later.join(' | ')}`);
    }
  });

  test('a file that is no export is called so, not already there nor missing', async () => {
    const note = (name) => `장보기 목록 ${name}\n우유\n달걀\n`;
    const cases = [
      {
        how: 'dropped',
        act: () => dispatchDrag(page, 'drop', [{ name: '장보기.txt', text: note(1) }]),
        said: '카카오톡 대화 내보내기 파일이 아닙니다: 장보기.txt',
      },
      {
        how: 'loaded now from the inbox',
        act: async () => {
          sandbox.writeInbox({ '메모.txt': note(2) });
          await page.getByRole('button', { name: '지금 적재' }).click();
        },
        said: '카카오톡 대화 내보내기 파일이 아닙니다: 메모.txt',
      },
    ];
    for (const c of cases) {
      const toasts = await toastMark(page);
      await c.act();
      await waitForToastAfter(page, toasts, c.said);
      const said = (await session.toasts()).slice(toasts);
      for (const wrong of ['이미 쌓인 대화입니다', 'inbox에 새 파일이 없습니다']) {
        assert.equal(said.includes(wrong), false, `${c.how}: ${said.join(' | ')}`);
      }
    }
  });

  test('files the app window took: each one set aside is named with what happened', async () => {
    const cases = [
      {
        results: [{ file: 'big.txt', skipped: true, reason: 'too_large' }],
        said: '파일이 너무 큽니다(2GiB 초과): big.txt',
      },
      {
        results: [{ file: 'memo.txt', skipped: true, reason: 'not_an_export' }],
        said: '카카오톡 대화 내보내기 파일이 아닙니다: memo.txt',
      },
      {
        results: [{ file: 'again.txt', skipped: true, reason: 'duplicate_hash' }],
        said: '이미 쌓인 대화입니다',
      },
      {
        results: [
          { file: 'a.txt', skipped: false, ingest: { inserted_messages: 1200 } },
          { file: 'memo.txt', skipped: true, reason: 'not_an_export' },
          { file: 'again.txt', skipped: true, reason: 'duplicate_hash' },
        ],
        said: '새 메시지 1,200개를 쌓았습니다 · 카카오톡 대화 내보내기 파일이 아닙니다: memo.txt',
      },
    ];
    for (const c of cases) {
      const toasts = await toastMark(page);
      await page.evaluate((results) => window.__native.imported({ ok: true, processed: 1, results }), c.results);
      await waitForToastAfter(page, toasts, c.said);
    }
  });

  test('the files of the page itself are never kept by the browser', async () => {
    const answers = [];
    const record = (response) => answers.push(response);
    page.on('response', record);
    await page.reload();
    await page.waitForFunction(() => [...document.styleSheets].some((sheet) => /pretendard/.test(sheet.href)));
    await page.evaluate(() => document.fonts.load('16px "Pretendard Variable"', '대화방'));
    page.off('response', record);
    const files = answers.filter((r) => !new URL(r.url()).pathname.startsWith('/api/'));
    const paths = files.map((r) => new URL(r.url()).pathname);
    for (const wanted of ['/', '/app.js', '/app.css', '/ai.js', '/ai.css', '/graph.js', '/core.js', '/views.js',
      '/chat.js', '/ai-settings.js', '/fonts/pretendardvariable-dynamic-subset.css']) {
      assert.ok(paths.includes(wanted), `${wanted} in ${paths.join(' ')}`);
    }
    assert.ok(paths.some((p) => p.endsWith('.woff2')), paths.join(' '));
    for (const response of files) {
      assert.equal(response.headers()['cache-control'], 'no-store', response.url());
      // A module is run only when it comes as JavaScript.
      if (response.url().endsWith('.js')) {
        assert.equal(response.headers()['content-type'], 'application/javascript; charset=utf-8', response.url());
      }
    }
  });

  test('reached only its own service and logged no error', () => assertCleanRun(session));
});

// ---- a build without the command-line tool ----

describe('a program with no command-line tool beside it', () => {
  let world;

  before(async () => {
    // The program alone in a folder of its own.
    world = await startPageSession({
      serveOptions(sandbox) {
        const lone = path.join(sandbox.root, 'lone');
        mkdirSync(lone);
        const program = path.join(lone, path.basename(appBinary));
        copyFileSync(appBinary, program);
        return { program };
      },
    });
  });

  after(async () => {
    await world?.close();
  });

  test('the agents pane names the files of this system, as the service does', async () => {
    const { session, server } = world;
    const { page } = session;
    await page.getByRole('button', { name: '에이전트 연결' }).click();
    await page.locator('#cliNote', { hasText: '옆에 두세요' }).waitFor(WAIT);
    const report = await getJson(server.base, '/api/app/agents');
    assert.equal(report.cli.available, false);
    const note = await text(page, '#cliNote');
    assert.equal(note, report.cli.note);
    assert.equal(note, '이 빌드에는 murmel이 들어 있지 않습니다. 사이트에서 내려받아 murmel-app 옆에 두세요.');
    assert.ok(await page.locator('#installCli').isDisabled());
    assertCleanRun(session);
  });
});

// ---- an archive of several rooms ----

describe('an archive of several rooms', () => {
  let world;
  let sandbox;
  let session;
  let page;
  let base;

  before(async () => {
    world = await startPageSession({ inbox: ARCHIVE });
    ({ sandbox, session } = world);
    base = world.server.base;
    page = session.page;
    await page.waitForFunction(() => document.querySelectorAll('#thread .msg').length > 0, null, WAIT);
  });

  after(async () => {
    await world?.close();
  });

  test('lists the rooms newest first and opens the first', async () => {
    const { rooms } = await getJson(base, '/api/v1/rooms');
    const titles = await page.locator('#rooms .room .room-title').allInnerTexts();
    assert.deepEqual(titles, rooms.map((r) => r.title));
    assert.equal(titles[0], '일정방');
    assert.equal(await text(page, '#roomTitle'), '일정방');
    assert.match(await text(page, '#roomMeta'), /^5개 메시지 · 마지막 2025년 3월 10일/);
    assert.equal(await text(page, '#roomCount'), String(rooms.length));
    assert.equal(await text(page, '#statPill'), '465개 메시지 · 6개 방');
    assert.match(await page.locator('#rooms .room', { hasText: '긴방' }).innerText(), /250개 · 2월 4일/);
  });

  test('groups messages of one sender less than five minutes apart, never across days', async () => {
    await openRoomByTitle(page, '묶음방', GROUPING.length);
    for (const m of GROUPING) {
      const row = page.locator('#thread .msg', { hasText: m.body });
      const nameShown = await row.locator('b', { hasText: m.sender }).isVisible();
      assert.equal(nameShown, !m.grouped, `${m.time} ${m.body}`);
    }
    // A day separator stands between the messages before and after midnight.
    const order = await page.evaluate(() =>
      [...document.querySelectorAll('#thread > *')].map((n) =>
        (n.classList.contains('day') ? `day:${n.textContent}` : n.querySelector('.bubble').textContent)));
    const before = order.indexOf('자정 전');
    const afterMidnight = order.indexOf('자정 뒤');
    assert.equal(afterMidnight, before + 2);
    assert.match(order[before + 1], /^day:2025년 1월 7일/);
  });

  test('scrolling up prepends the older page and keeps the view in place', async () => {
    await openRoomByTitle(page, '긴방', 200);
    const last = page.locator('#thread .msg').last();
    assert.ok(await last.isVisible(), 'opens at the bottom');
    assert.equal(await last.locator('.bubble').innerText(), '긴방메시지 249');

    const anchor = await page.evaluate(() => {
      const thread = document.querySelector('#thread');
      thread.scrollTop = 0;
      const top = thread.querySelector('.msg');
      return { id: top.dataset.id, top: top.getBoundingClientRect().top, text: top.querySelector('.bubble').textContent };
    });
    assert.equal(anchor.text, '긴방메시지 50');
    await page.waitForFunction(() => document.querySelectorAll('#thread .msg').length === 250, null, WAIT);
    const now = await page.locator(`#thread .msg[data-id="${anchor.id}"]`).evaluate((n) => n.getBoundingClientRect().top);
    assert.ok(Math.abs(now - anchor.top) <= 1, `stayed in place: ${anchor.top} → ${now}`);
    assert.equal(await page.locator('#thread .msg .bubble').first().innerText(), '긴방메시지 0');

    // 50 older messages were fewer than a page: nothing further to load.
    const mark = await fetchMark(page);
    await scrollThreadTo(page, 0);
    assert.deepEqual(await fetchedSince(page, mark), []);
  });

  test('a room of exactly 200 messages ends paging with one empty page', async () => {
    await openRoomByTitle(page, '페이징방', 200);
    const first = await getJson(base, `/api/v1/rooms/${encodeURIComponent('페이징방')}/messages?limit=200`);
    const mark = await fetchMark(page);
    await scrollThreadTo(page, 0);
    await waitForFetchDone(page, mark, `before_id=${first.next_before_id}$`);
    const asked = await fetchedSince(page, mark);
    assert.equal(asked.length, 1);
    assert.match(asked[0].url, /\/messages\?limit=200&before_id=\d+$/);
    assert.equal(await messageCount(page), 200);
    assert.equal(await page.evaluate(() => __murmel.chat.hasMore), false);

    const again = await fetchMark(page);
    await scrollThreadTo(page, 200);
    await scrollThreadTo(page, 0);
    assert.deepEqual(await fetchedSince(page, again), []);
  });

  test('opening a room forgets the paging of the room left', async () => {
    await openRoomByTitle(page, '긴방', 200);
    const target = await getJson(base, `/api/v1/rooms/${encodeURIComponent('묶음방')}/messages?limit=200`);
    // Hold the new room's first page so that its thread stays empty for a while.
    const { held, release } = await holdRequests(page, /\/messages\?limit=200$/);
    const mark = await fetchMark(page);
    await page.locator('#rooms .room', { hasText: '묶음방' }).click();
    await held;
    // Emptying a scrolled thread makes the browser report a scroll to the top.
    await page.evaluate(() => document.querySelector('#thread').dispatchEvent(new Event('scroll')));
    await settle(page);
    assert.deepEqual((await fetchedSince(page, mark)).filter((f) => f.url.includes('before_id')), []);
    release();
    await page.waitForFunction(() => document.querySelectorAll('#thread .msg').length > 0, null, WAIT);
    await page.unroute(/\/messages\?limit=200$/);
    const ids = await page.locator('#thread .msg').evaluateAll((rows) => rows.map((r) => Number(r.dataset.id)));
    assert.deepEqual(ids, target.messages.map((m) => m.id).reverse());
  });

  test('an older page arriving after its room was left is dropped', async () => {
    await openRoomByTitle(page, '긴방', 200);
    const { held, release } = await holdRequests(page, /before_id=/);
    const mark = await fetchMark(page);
    await scrollThreadTo(page, 0);
    await held;
    await openRoomByTitle(page, '묶음방', GROUPING.length);
    release();
    await waitForFetchDone(page, mark, 'before_id=');
    await page.unroute(/before_id=/);
    assert.equal(await messageCount(page), GROUPING.length);
    assert.equal(await page.locator('#thread', { hasText: '긴방메시지' }).count(), 0);
    assert.equal(await text(page, '#roomTitle'), '묶음방');
  });

  test('search waits for typing to stop, marks matches and opens the room of a hit', async () => {
    const mark = await fetchMark(page);
    // Three keystrokes in quick succession: one search, for the whole word.
    await page.locator('#q').focus();
    await page.evaluate(() => {
      const box = document.querySelector('#q');
      for (const value of ['킥', '킥오', '킥오프']) {
        box.value = value;
        box.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    await page.waitForFunction(() => document.querySelector('#roomTitle').textContent === '"킥오프" 검색 결과', null, WAIT);
    const searches = (await fetchedSince(page, mark)).filter((f) => f.url.startsWith('/api/v1/search'));
    assert.deepEqual(searches.map((f) => f.url), [`/api/v1/search?q=${encodeURIComponent('킥오프')}&limit=200`]);
    assert.equal(await text(page, '#roomMeta'), '1건');
    const hit = page.locator('#thread .hit');
    assert.equal(await hit.count(), 1);
    assert.match(await hit.innerText(), /일정방/);
    assert.deepEqual(await hit.locator('mark').allInnerTexts(), ['킥오프']);

    await hit.click();
    await page.waitForFunction(() => document.querySelector('#roomTitle').textContent === '일정방', null, WAIT);
    assert.equal(await page.locator('#q').inputValue(), '');
  });

  test('search counts: a full page reads as at least, none shows a note', async () => {
    const cases = [
      { q: '긴방메시지', meta: '200건 이상', hits: 200 },
      { q: '짝꿍', meta: '199건', hits: 199 },
      { q: '어디에도없는말', meta: '0건', hits: 0 },
    ];
    for (const c of cases) {
      await page.locator('#q').fill(c.q);
      await page.waitForFunction((q) => document.querySelector('#roomTitle').textContent === `"${q}" 검색 결과`, c.q, WAIT);
      assert.equal(await text(page, '#roomMeta'), c.meta, c.q);
      assert.equal(await page.locator('#thread .hit').count(), c.hits, c.q);
      assert.equal(await page.getByText('일치하는 대화가 없습니다.').isVisible(), c.hits === 0, c.q);
    }
  });

  test('while a search shows, scrolling to the top loads nothing', async () => {
    // Behind the search stays a room with older pages to load.
    await openRoomByTitle(page, '긴방', 200);
    await page.locator('#q').fill('긴방메시지');
    await page.waitForFunction(() => document.querySelector('#roomMeta').textContent === '200건 이상', null, WAIT);
    const mark = await fetchMark(page);
    await scrollThreadTo(page, 5000);
    await scrollThreadTo(page, 0);
    assert.deepEqual(await fetchedSince(page, mark), []);

    // Clearing the box goes back to the open room.
    await page.locator('#q').fill('');
    await page.waitForFunction(() => document.querySelector('#roomTitle').textContent === '긴방' &&
      document.querySelectorAll('#thread .msg').length === 200, null, WAIT);
  });

  test('matches of markup characters are marked in the text as written', async () => {
    const cases = [
      { q: '&', marks: ['&'] },
      { q: '<', marks: ['<', '<'] },
      { q: 'amp', marks: ['amp'] },
      { q: 'quot', marks: ['quot'] },
      { q: 'B', marks: ['b', 'b'] },
    ];
    for (const c of cases) {
      await page.locator('#q').fill(c.q);
      await page.waitForFunction((q) => document.querySelector('#roomTitle').textContent === `"${q}" 검색 결과`, c.q, WAIT);
      const hit = page.locator('#thread .hit', { hasText: 'Tom&Jerry' });
      assert.equal(await hit.locator('.hit-body').innerText(), MARKUP_BODY, c.q);
      assert.deepEqual(await hit.locator('mark').allInnerTexts(), c.marks, c.q);
    }
    await page.locator('#q').fill('');
  });

  test('titles, senders and message text never turn into markup', async () => {
    await openRoomByTitle(page, HOSTILE.title, 1);
    assert.equal(await text(page, '#roomTitle'), HOSTILE.title);
    assert.ok(await page.locator('#rooms .room-title', { hasText: HOSTILE.title }).isVisible());
    assert.equal(await page.locator('#thread .msg b').first().innerText(), HOSTILE.sender);
    assert.equal(await page.locator('#thread .bubble').innerText(), HOSTILE.body);

    await page.locator('#q').fill('script');
    await page.waitForFunction(() => document.querySelector('#roomMeta').textContent === '1건', null, WAIT);
    assert.equal(await page.locator('#thread .hit .hit-body').innerText(), HOSTILE.body);
    assert.equal(await page.locator('.app img, .app script, #thread b b, #rooms b').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.locator('#q').fill('');
  });

  test('schedule candidates show their day, month and time', async () => {
    await openRoomByTitle(page, '일정방', 5);
    await page.locator('#cands .cand').first().waitFor(WAIT);
    assert.equal(await page.locator('#cands .cand').count(), SCHEDULE.length);
    for (const c of SCHEDULE) {
      const item = page.locator('#cands .cand', { hasText: c.body });
      assert.equal(await item.locator('.date').innerText(), c.box, c.body);
      assert.equal(await item.locator('.badge').innerText(), c.badge, c.body);
      assert.equal(await item.getAttribute('title'), c.body);
      const sub = ['김민수', '일정방', ...(c.place ? [c.place] : [])].join(' · ');
      assert.equal(await item.locator('.cand-sub').innerText(), sub, c.body);
    }
  });

  test('clicking a candidate searches for its wording', async () => {
    const wording = SCHEDULE[0].body;
    await page.locator('#cands .cand', { hasText: wording }).click();
    await page.waitForFunction((q) => document.querySelector('#roomTitle').textContent === `"${q}" 검색 결과`, wording, WAIT);
    assert.equal(await page.locator('#q').inputValue(), wording);
    assert.equal(await text(page, '#roomMeta'), '1건');
    await page.locator('#q').fill('');
    await page.waitForFunction(() => document.querySelector('#roomTitle').textContent === '일정방', null, WAIT);
  });

  test('the agents pane gives the address, the prompt and copies for each client', async () => {
    await page.getByRole('button', { name: '에이전트 연결' }).click();
    assert.ok(await page.locator('#pane-agents').isVisible());
    assert.equal(await page.locator('#pane-schedule').isVisible(), false);
    await page.locator('#clients li').first().waitFor(WAIT);

    assert.equal(await text(page, '#baseUrl'), base);
    const prompt = (await page.locator('#agentPrompt').textContent()).split('\n');
    assert.equal(prompt.length, 8);
    assert.equal(prompt[1], `- 명세: ${base}/api/v1/openapi.json`);
    assert.equal(prompt[4], `- 새 메시지: ${base}/api/v1/new?consumer=너의이름 (확인한 뒤 새로 온 것만)`);

    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
    await page.locator('.addr button.copy').click();
    await waitForToast(page, '복사했습니다');
    assert.equal(await clipboard(), base);
    await page.locator('h3 button.copy').click();
    await page.waitForFunction(() => window.__toasts.filter((t) => t === '복사했습니다').length === 2, null, WAIT);
    assert.equal(await clipboard(), prompt.join('\n'));

    const report = await getJson(base, '/api/app/agents');
    assert.ok(report.clients.length > 0);
    for (const client of report.clients) {
      const item = page.locator('#clients li', { hasText: client.name });
      const code = client.id === 'claude_code';
      await item.getByRole('button', { name: code ? '명령 복사' : '설정 복사' }).click();
      const said = code ? '명령을 복사했습니다. 터미널에 붙여 넣으세요' : '설정을 복사했습니다';
      await waitForToast(page, said);
      assert.equal(await clipboard(), client.snippet, client.name);
      assert.equal(await item.getByRole('button', { name: '자동 등록' }).count(), client.auto ? 1 : 0, client.name);
    }
  });

  test('installing the command-line tool and registering with a client', async () => {
    const report = await getJson(base, '/api/app/agents');
    assert.equal(report.cli.available, true, 'the build carries the command-line tool');
    assert.equal(await text(page, '#cliState'), 'murmel 미설치');
    await page.locator('#installCli').click();
    await waitForToast(page, '설치했습니다. 새로 연 터미널에서 murmel를 쓸 수 있습니다');
    await page.waitForFunction(() => document.querySelector('#cliState').textContent === 'murmel 설치됨 · PATH 등록됨', null, WAIT);
    assert.equal(await text(page, '#installCli'), '다시 설치');

    const cursor = report.clients.find((c) => c.id === 'cursor');
    const item = page.locator('#clients li', { hasText: 'Cursor' });
    const questions = [];
    page.once('dialog', (dialog) => { questions.push(dialog.message()); dialog.dismiss(); });
    const mark = await fetchMark(page);
    await item.getByRole('button', { name: '자동 등록' }).click();
    await settle(page);
    assert.deepEqual((await fetchedSince(page, mark)).filter((f) => f.method === 'POST'), [], 'declined');
    assert.equal(questions[0],
      `Cursor 설정에 murmel MCP 서버를 추가합니다.\n${cursor.config}\n\n기존 항목은 그대로 두고, 바꾸기 전에 백업 파일을 남깁니다.`);

    page.once('dialog', (dialog) => dialog.accept());
    await item.getByRole('button', { name: '자동 등록' }).click();
    await waitForToast(page, 'Cursor에 등록했습니다. Cursor을(를) 다시 시작하세요');
    await item.getByText(`등록됨 · ${cursor.config}`).waitFor(WAIT);
    assert.ok(await item.getByRole('button', { name: '등록됨' }).isDisabled());
    assert.ok(existsSync(cursor.config));
    assert.ok(JSON.parse(readFileSync(cursor.config, 'utf8')).mcpServers.murmel);
    assert.ok(cursor.config.startsWith(path.join(sandbox.home, '')), 'inside the sandbox HOME');
  });

  test('the notification setting is saved and the note says what was gathered', async () => {
    assert.match(await text(page, '#notifyNote'), /감지된 알림 출처: 없음 · 모은 미리보기 0개$/);
    // On by default; switching it off is saved.
    assert.ok(await page.locator('#setNotify').isChecked());
    const mark = await fetchMark(page);
    await page.locator('#setNotify').uncheck();
    await page.waitForFunction((m) => window.__fetched.slice(m).some((f) => f.url === '/api/app/agents' && f.done), mark, WAIT);
    const [saved] = (await fetchedSince(page, mark)).filter((f) => f.url === '/api/app/settings');
    assert.deepEqual(JSON.parse(saved.body), { key: 'notify_feed', value: false });
    assert.equal((await getJson(base, '/api/app/status')).settings.notify_feed, false);
  });

  test('loading now with an empty inbox says so and goes back to the first room', async () => {
    await openRoomByTitle(page, '묶음방', GROUPING.length);
    await page.getByRole('button', { name: '지금 적재' }).click();
    await waitForToast(page, 'inbox에 새 파일이 없습니다');
    await page.waitForFunction(() => document.querySelector('#roomTitle').textContent === '일정방', null, WAIT);
  });

  test('reached only its own service and logged no error', () => assertCleanRun(session));
});

// ---- failures of an action ----

describe('an action that fails', () => {
  let world;

  before(async () => {
    world = await startPageSession();
    await world.session.page.locator('#roomTitle', { hasText: '시작하기' }).waitFor(WAIT);
  });

  after(async () => {
    await world?.close();
  });

  test('a request the service never answers ends the action without a word', async () => {
    const { page, problems } = world.session;
    await page.route('**/api/v1/stats', (route) => route.fulfill({ status: 200, body: 'not json' }));
    const mark = await fetchMark(page);
    await page.evaluate(() => window.__native.imported({ processed: 0, results: [] }));
    await waitForFetchDone(page, mark, '^/api/app/status$');
    assert.deepEqual(problems, []);
    await page.unroute('**/api/v1/stats');
  });

  test("a fault of the page's own is not swallowed: it reaches the console", async () => {
    const { page, problems } = world.session;
    // A count that cannot be a number: formatting it throws inside the page.
    await page.evaluate(() => window.__native.imported({ kind: 'import', ok: true, room: '방', inserted: Symbol('n') }));
    const deadline = Date.now() + WAIT.timeout;
    while (problems.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.equal(problems.length, 1, problems.join('\n'));
    assert.match(problems[0], /^console: TypeError: Cannot convert a Symbol value to a number/);
    assert.deepEqual(world.session.strayRequests(), []);
  });
});

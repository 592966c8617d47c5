// Takes the README's pictures of the page: the example exports in a fresh archive, the newest room
// open; then the AI view with an answered question (the provider a loopback mock), and the graph
// view with one person's detail open. The test run takes them every time, so the pictures follow
// the page.
// Usage: node tests/browser/screenshot.mjs [output, default docs/screenshot.png] (the two views go
// beside it as screenshot-ai.png and screenshot-graph.png; exits 77 when Chromium, the npm packages
// or the program are missing).

import path from 'node:path';
import { readdirSync, readFileSync } from 'node:fs';

import { Sandbox, callService, exitUnlessReady, launchBrowser, openPage, repoRoot, serve } from './harness.mjs';
import { completion, startMockProvider } from './mock_provider.mjs';

exitUnlessReady();

const output = path.resolve(process.argv[2] ?? path.join(repoRoot, 'docs/screenshot.png'));
const examples = path.join(repoRoot, 'examples');
const aiOutput = path.join(path.dirname(output), 'screenshot-ai.png');
const graphOutput = path.join(path.dirname(output), 'screenshot-graph.png');

// The mock model's answer: it cites the excerpts of the prompt that hold these words.
function answerFor(request) {
  const prompt = request.json.messages.map((m) => m.content).join('\n');
  const cite = (word) => {
    const line = prompt.split('\n').find((l) => /^\[m:\d+\]/.test(l) && l.includes(word));
    return line ? line.slice(1, line.indexOf(']')) : 'm:0';
  };
  return [
    '## 이번 주 일정\n',
    `- **3월 14일(목) 오후 3시** 회의실A동에서 2분기 배포 일정 회의 [${cite('회의실A동')}]\n`,
    `- **금요일(3월 15일)까지** 보고서 제출 [${cite('보고서 제출해 주세요')}]\n\n`,
    `이서연 님과 홍길동 님은 이미 제출했습니다 [${cite('보고서 초안')}, ${cite('저도 제출')}].`,
  ];
}

const sandbox = new Sandbox();
let server;
let browser;
let mock;
try {
  const files = {};
  for (const name of readdirSync(examples).filter((n) => n.endsWith('.txt'))) {
    files[name] = readFileSync(path.join(examples, name), 'utf8');
  }
  sandbox.writeInbox(files);
  sandbox.inboxSync();
  server = await serve(sandbox);
  browser = await launchBrowser(sandbox);
  const session = await openPage(browser, server.base, { viewport: { width: 1440, height: 860 } });
  const { page } = session;
  await page.waitForFunction(() => document.querySelectorAll('#thread .msg').length > 0 &&
    document.querySelectorAll('#cands li').length > 0);
  // The page's own font, which it asks for once its first view is up.
  await page.waitForFunction(() => [...document.styleSheets].some((sheet) => /pretendard/.test(sheet.href)));
  await page.evaluate(async () => {
    await document.fonts.load('16px "Pretendard Variable"', '대화');
    await document.fonts.ready;
  });
  await page.screenshot({ path: output });

  mock = await startMockProvider({ chat: (request) => completion(answerFor(request)) });
  await callService(server.base, '/api/ai/settings', { provider: 'openai', model: 'gpt-5-mini', key: 'sk-example', endpoint: `${mock.base}/v1` });
  const rooms = await (await fetch(`${server.base}/api/v1/rooms`)).json();
  await callService(server.base, '/api/ai/rooms', { rooms: rooms.rooms.map((r) => r.slug) });
  await callService(server.base, '/api/ai/consent', { provider: 'openai', accept: true });
  await page.getByRole('tab', { name: 'AI' }).click();
  await page.locator('#aiConn .text', { hasText: 'OpenAI' }).waitFor();
  await page.locator('#aiQ').fill('이번 주 회의랑 마감 정리해줘');
  await page.locator('#aiQ').press('Enter');
  await page.locator('#aiLog .ameta').waitFor();
  await page.screenshot({ path: aiOutput });

  await page.getByRole('tab', { name: '그래프' }).click();
  // Drawn and come to rest, then one person's detail.
  await page.waitForFunction(() => __murmel.graph.model.nodes.length > 0 && __murmel.graph.model.alpha <= 0.02, null, { timeout: 30000 });
  await page.evaluate(() => __murmel.graph.select(__murmel.graph.model.nodes.find((n) => n.name === '김민수' && n.type === 'Person').id));
  await page.locator('.gpanel').waitFor({ state: 'visible' });
  await page.waitForFunction(() => __murmel.graph.model.alpha <= 0.02, null, { timeout: 30000 });
  await page.screenshot({ path: graphOutput });

  if (session.strayRequests().length || session.problems.length) {
    throw new Error([...session.strayRequests(), ...session.problems].join('\n'));
  }
  console.log(output);
  console.log(aiOutput);
  console.log(graphOutput);
} finally {
  await browser?.close();
  await server?.stop();
  await mock?.close();
  sandbox.remove();
}

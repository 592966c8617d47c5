// The web page on the 40-room, 1,000,000-message archive, in headless Chromium against the real
// `murmel-app serve`:
//   - GET /api/app/status, which every open page polls every 5 s: median of sequential requests;
//   - opening the page until the first room's 200 newest messages are on screen;
//   - dropping a 10 MB export until its toast, beside the time of the import request that ingests
//     it (the drop goes to a copy of the data folder, so the archive stays as it was).
//
// Usage: node bench/page_bench.mjs [BUILD_DIR]   (needs the data folder of bench/run_reads.sh,
// kept with MURMEL_BENCH_KEEP=1, and the npm packages of tests/browser)
// Environment: MURMEL_BENCH_DIR (default /tmp/murmel-bench/run-reads), MURMEL_BENCH_REPEAT
// (status requests, default 200), MURMEL_BENCH_OPENS (page openings, default 7).

import { execFileSync } from 'node:child_process';
import { cpSync, readFileSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const { build, data, harness, median, opens } = await import('./browser_bench.mjs');
const { Sandbox, launchBrowser, serve } = harness;
const repeat = Number(process.env.MURMEL_BENCH_REPEAT ?? 200);
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms, fastest ${Math.min(...xs).toFixed(1)}, ` +
  `worst ${Math.max(...xs).toFixed(1)} (${xs.length} runs)`;
const report = (what, xs, floor) => {
  const met = median(xs) <= floor ? 'met' : 'MISSED';
  console.log(`${what}: ${fmt(xs)}; floor ${floor} ms ${met}`);
};

console.log(`load average at start: ${os.loadavg()[0].toFixed(2)}`);
const sandbox = new Sandbox();
sandbox.data = data;
let server = await serve(sandbox);
const browser = await launchBrowser(sandbox);
try {
  // Status: sequential requests over one kept-alive connection, the first one apart.
  const status = [];
  for (let i = 0; i <= repeat; i++) {
    const start = performance.now();
    const answer = await fetch(`${server.base}/api/app/status`);
    await answer.arrayBuffer();
    if (!answer.ok) throw new Error(`status answered ${answer.status}`);
    if (i > 0) status.push(performance.now() - start);
  }
  report('GET /api/app/status', status, 5);

  // Page open: navigation start until the first animation frame that has 200 message rows of the
  // newest room in the thread. A new tab starts a fresh renderer process (cold fonts, cold caches);
  // a reload of the open tab keeps it.
  const shownAt = async (page) => (await page.waitForFunction(
    () => document.querySelectorAll('#thread .msg').length >= 200 && performance.now(), null,
    { polling: 'raf', timeout: 30000 })).jsonValue();
  const fresh = [];
  const reload = [];
  for (let i = 0; i < opens; i++) {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: 'ko-KR' });
    const page = await context.newPage();
    await page.goto(`${server.base}/`);
    fresh.push(await shownAt(page));
    await page.reload();
    reload.push(await shownAt(page));
    await context.close();
  }
  report('page open in a new tab until 200 messages shown', fresh, 500);
  report('page reload until 200 messages shown', reload, 500);
  await server.stop();

  // Drop: on a copy, so that the archive of the other benchmarks does not grow.
  const copy = path.join(sandbox.root, 'copy');
  cpSync(data, copy, { recursive: true });
  sandbox.data = copy;
  server = await serve(sandbox);
  const exportFile = path.join(sandbox.root, '드롭벤치.txt');
  execFileSync(path.join(build, 'bin/gen_export'),
    ['--layout', 'pc', '--messages', '170000', '--seed', '7', '--title', '드롭벤치', exportFile]);
  const size = statSync(exportFile).size;
  const text = readFileSync(exportFile, 'utf8');
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: 'ko-KR' });
  const page = await context.newPage();
  await page.goto(`${server.base}/`);
  await page.waitForFunction(() => document.querySelectorAll('#thread .msg').length > 0, null,
    { timeout: 30000 });
  // Let the first view finish (schedule, font) so that the drop is timed on its own.
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(1500);
  const drop = await page.evaluate(async (body) => {
    const box = document.getElementById('toast');
    const toasted = new Promise((resolve) => {
      new MutationObserver(() => {
        if (box.textContent.includes('새 메시지')) resolve(performance.now());
      }).observe(box, { childList: true, characterData: true, subtree: true });
    });
    const files = new DataTransfer();
    files.items.add(new File([body], '드롭벤치.txt', { type: 'text/plain' }));
    const start = performance.now();
    document.body.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: files }));
    const end = await toasted;
    const request = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/api/import'));
    return { total: end - start, request: request.responseEnd - request.startTime, toast: box.textContent };
  }, text);
  await context.close();
  console.log(`drop of a ${(size / 1e6).toFixed(1)} MB export until "${drop.toast}": ` +
    `${drop.total.toFixed(0)} ms, of which the import request (upload, write, ingest) ` +
    `${drop.request.toFixed(0)} ms; the page's own part ${(drop.total - drop.request).toFixed(0)} ms, ` +
    `floor 1000 ms ${drop.total - drop.request <= 1000 ? 'met' : 'MISSED'}`);
} finally {
  await browser.close();
  await server.stop();
  rmSync(sandbox.root, { recursive: true, force: true });
}

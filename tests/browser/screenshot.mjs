// Takes the README's picture of the page: the example exports in a fresh archive, the newest room
// open. The test run takes it every time, so the picture follows the page.
// Usage: node tests/browser/screenshot.mjs [output, default docs/screenshot.png] (exits 77 when
// Chromium, the npm packages or the program are missing).

import path from 'node:path';
import { readdirSync, readFileSync } from 'node:fs';

import { Sandbox, launchBrowser, missingPrerequisites, openPage, repoRoot, serve } from './harness.mjs';

const missing = missingPrerequisites();
if (missing.length > 0) {
  console.log(`skipped: missing ${missing.join(', ')}`);
  process.exit(77);
}

const output = path.resolve(process.argv[2] ?? path.join(repoRoot, 'docs/screenshot.png'));
const examples = path.join(repoRoot, 'examples');

const sandbox = new Sandbox();
let server;
let browser;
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
  if (session.strayRequests().length || session.problems.length) {
    throw new Error([...session.strayRequests(), ...session.problems].join('\n'));
  }
  console.log(output);
} finally {
  await browser?.close();
  await server?.stop();
  sandbox.remove();
}

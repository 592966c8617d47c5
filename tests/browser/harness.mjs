// Runs the real `murmel-app serve` in a sandbox of its own (data folder, HOME, XDG folders,
// TMPDIR) and opens its page in Debian's Chromium, recording every request the page makes, every
// toast it shows and every console error.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const binDir = process.env.MURMEL_BIN_DIR ?? path.join(repoRoot, 'build/bin');
export const appBinary = path.join(binDir, 'murmel-app');
export const chromiumPath = process.env.MURMEL_CHROMIUM ?? '/usr/bin/chromium';

// A throw-away home for one server and its browser.
export class Sandbox {
  constructor() {
    this.root = mkdtempSync(path.join(os.tmpdir(), 'murmel-browser-'));
    this.home = path.join(this.root, 'home');
    this.data = path.join(this.root, 'data');
    this.tmp = path.join(this.root, 'tmp');
    for (const dir of [this.home, this.data, this.tmp, path.join(this.data, 'inbox')]) {
      mkdirSync(dir, { recursive: true });
    }
    // Variables a test adds for the server (mock addresses); `bin` holds stand-in programs and
    // comes first on PATH.
    this.extraEnv = {};
    this.bin = path.join(this.root, 'bin');
    mkdirSync(this.bin);
  }

  // Writes an executable stand-in program into `bin`.
  writeProgram(name, text) {
    writeFileSync(path.join(this.bin, name), text, { mode: 0o755 });
  }

  // The environment of every process started for this sandbox: nothing of the real user's.
  env() {
    return {
      PATH: `${this.bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
      LANG: 'C.UTF-8',
      TZ: 'Asia/Seoul',
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_DATA_HOME: path.join(this.home, '.local/share'),
      XDG_CACHE_HOME: path.join(this.home, '.cache'),
      TMPDIR: this.tmp,
      ...this.extraEnv,
    };
  }

  // Writes export files ({name: text}) into the inbox.
  writeInbox(files) {
    for (const [name, text] of Object.entries(files)) {
      writeFileSync(path.join(this.data, 'inbox', name), text);
    }
  }

  // One inbox pass over what waits in the inbox; throws unless every file was ingested.
  inboxSync() {
    const run = spawnSync(appBinary, ['--data-dir', this.data, 'inbox-sync'], {
      env: this.env(), encoding: 'utf8',
    });
    if (run.status !== 0) throw new Error(`inbox-sync failed: ${run.stdout}${run.stderr}`);
    return JSON.parse(run.stdout);
  }

  remove() {
    rmSync(this.root, { recursive: true, force: true });
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// Starts `murmel-app serve` on a free port; resolves once it prints its address. `program` is the
// executable to start (the build's murmel-app unless given).
export async function serve(sandbox, { program = appBinary } = {}) {
  const port = await freePort();
  const child = spawn(program, ['serve', '--port', String(port), '--data-dir', sandbox.data], {
    env: sandbox.env(), stdio: ['ignore', 'pipe', 'pipe'],
  });
  running.add(child);
  let printed = '';
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      printed += chunk;
      if (printed.includes('}')) resolve();
    });
    child.once('exit', (code) => reject(new Error(`murmel-app exited (${code}): ${printed}${errors}`)));
    child.once('error', reject);
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    async stop() {
      if (child.exitCode === null) {
        const gone = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await gone;
      }
      running.delete(child);
    },
  };
}

// Calls the service as its page does (with the interface header): the parsed JSON answer. A body
// is sent as JSON; without one the request is a GET.
export async function callService(base, route, body) {
  const response = await fetch(base + route, body === undefined
    ? { headers: { 'X-Murmel': 'ui' } }
    : { method: 'POST', headers: { 'X-Murmel': 'ui', 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  return response.json();
}

// What the page saw and did, recorded from inside it: each fetch it started (synchronously, so a
// test can tell that a scroll started nothing) and each toast it showed.
const RECORDER = () => {
  window.__fetched = [];
  const realFetch = window.fetch;
  window.fetch = function (input, init) {
    const url = typeof input === 'string' ? input : input.url;
    const entry = { url, method: (init && init.method) || 'GET', body: init && init.body, done: false };
    window.__fetched.push(entry);
    // The page posts its JSON as a Blob; the tests read it as text.
    if (entry.body instanceof Blob) entry.body.text().then((text) => { entry.body = text; });
    return realFetch.apply(this, arguments).then((response) => {
      // `done` turns true one task after the page has read the answer, so everything the page
      // does with it in the same turn has happened by then.
      const json = response.json.bind(response);
      response.json = () => json().finally(() => setTimeout(() => { entry.done = true; }, 0));
      return response;
    });
  };
  window.__toasts = [];
  document.addEventListener('DOMContentLoaded', () => {
    const box = document.getElementById('toast');
    new MutationObserver((records) => {
      if (!box.hidden && records.some((r) => r.type === 'childList' || r.type === 'characterData')) {
        window.__toasts.push(box.textContent);
      }
    }).observe(box, { childList: true, characterData: true, subtree: true, attributes: true });
  });
};

export async function launchBrowser(sandbox) {
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // Root cannot use Chromium's sandbox.
    chromiumSandbox: false,
    env: sandbox.env(),
  });
}

// Opens the service's page in a fresh browser context. `requests` lists every request the page
// made, `problems` every console error and uncaught exception. `init` holds further scripts to run
// in the page before its own (after the recorder).
export async function openPage(browser, base,
  { viewport = { width: 1400, height: 900 }, deviceScaleFactor = 1, init = [] } = {}) {
  const context = await browser.newContext({
    viewport,
    deviceScaleFactor,
    locale: 'ko-KR',
    timezoneId: 'Asia/Seoul',
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  const requests = [];
  const problems = [];
  context.on('request', (request) => requests.push(request.url()));
  const page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()} (${message.location().url})`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.addInitScript(RECORDER);
  for (const script of init) await page.addInitScript(script);
  await page.goto(base + '/');
  return {
    page,
    context,
    requests,
    problems,
    // Requests that left for anywhere but the page's own service (data: and blob: stay inside).
    strayRequests() {
      return requests.filter((url) => !url.startsWith(base + '/') && !/^(data|blob):/.test(url));
    },
    fetched: () => page.evaluate(() => window.__fetched.map((f) => ({ ...f }))),
    toasts: () => page.evaluate(() => window.__toasts.slice()),
    close: () => context.close(),
  };
}

// A sandbox with its own service and a browser with the page open on it; close() ends them all and
// removes the sandbox. `inbox` ({name: text}) is ingested before the service starts; the service is
// started with the options `serveOptions(sandbox)` gives, and the page opened with `page`.
export async function startPageSession({ inbox, serveOptions = () => ({}), page: pageOptions } = {}) {
  const sandbox = new Sandbox();
  if (inbox) {
    sandbox.writeInbox(inbox);
    sandbox.inboxSync();
  }
  const server = await serve(sandbox, serveOptions(sandbox));
  const browser = await launchBrowser(sandbox);
  const session = await openPage(browser, server.base, pageOptions);
  return {
    sandbox,
    server,
    browser,
    session,
    async close() {
      await session.close();
      await browser.close();
      await server.stop();
      sandbox.remove();
    },
  };
}

// ---- what the tests check of a page ----

const WAIT_MS = 20000;
// The options of a wait for what the page does next.
export const WAIT = { timeout: WAIT_MS };

// Neither a request to another host nor a console error or uncaught exception; `expected(problem)`
// names the console lines a test provokes on purpose.
export function assertCleanRun(session, expected = () => false) {
  assert.deepEqual(session.strayRequests(), [], 'the page reached only its own service');
  assert.deepEqual(session.problems.filter((p) => !expected(p)), [],
    'no console error and no uncaught exception');
}

export async function waitForToast(page, wanted, timeout = WAIT_MS) {
  await page.waitForFunction((t) => window.__toasts.includes(t), wanted, { timeout });
}

// Lets the page finish what an event started: handlers run before the next animation frame, and a
// fetch one starts is recorded synchronously.
export async function settle(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

export async function fetchMark(page) {
  return page.evaluate(() => window.__fetched.length);
}

// What the page fetched after `mark`, leaving out the status poll that runs all along.
export async function fetchedSince(page, mark) {
  const all = await page.evaluate(() => window.__fetched.map((f) => ({ ...f })));
  return all.slice(mark).filter((f) => f.url !== '/api/app/status');
}

// Waits until the page has read the answer to a fetch started after `mark` whose URL matches.
export async function waitForFetchDone(page, mark, pattern) {
  await page.waitForFunction(
    ([m, source]) => window.__fetched.slice(m).some((f) => f.done && new RegExp(source).test(f.url)),
    [mark, pattern], { timeout: WAIT_MS });
}

// Ends a test program with the exit code of a skipped test when a prerequisite is missing.
export function exitUnlessReady() {
  const missing = missingPrerequisites();
  if (missing.length > 0) {
    console.log(`skipped: missing ${missing.join(', ')}`);
    process.exit(77);
  }
}

export function missingPrerequisites() {
  const missing = [];
  if (!existsSync(appBinary)) missing.push(appBinary);
  if (!existsSync(chromiumPath)) missing.push(chromiumPath);
  if (!existsSync(path.join(here, 'node_modules/playwright-core'))) {
    missing.push('tests/browser/node_modules (npm ci)');
  }
  return missing;
}

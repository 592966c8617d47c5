// The graph view of the web page on the 40-room, 1,000,000-message archive, in headless Chromium
// against the real `murmel-app serve`:
//   - opening the view: from the click on the "그래프" tab to the first frame drawn from the graph
//     answer, the first time in a page and again after going back to the chat view (the rule graph
//     is built before, so the view's incremental rule run finds nothing new);
//   - the simulation of the 700 nodes the view loads: frames per second of the page's own
//     animation while the graph settles, and the cost of one simulation step and one drawing.
// The service writes graph tables, so it runs on a copy of the data folder.
//
// Usage: node bench/graph_view_bench.mjs [BUILD_DIR]   (needs the data folder of bench/run_reads.sh,
// kept with MURMEL_BENCH_KEEP=1, and the npm packages of tests/browser)
// Environment: MURMEL_BENCH_DIR (default /tmp/murmel-bench/run-reads), MURMEL_BENCH_OPENS (page
// openings, default 7), MURMEL_BENCH_COPY (where the copy goes; default inside a temporary folder,
// deleted at the end; a given folder is kept and reused).

import { cpSync, existsSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const { data, harness, median, opens } = await import('./browser_bench.mjs');
const { Sandbox, callService, launchBrowser, serve } = harness;
const fmt = (xs, unit = 'ms') => `median ${median(xs).toFixed(1)} ${unit}, best ${Math.min(...xs).toFixed(1)}, ` +
  `worst ${Math.max(...xs).toFixed(1)} (${xs.length} runs)`;

// In the page, before its scripts: the moment the graph answer has been read, and the end of the
// first frame drawn from it: the first canvas fill after the answer is the frame's first node; a
// message posted then is handled once that frame's work (drawing, style, layout, paint) is done.
const MARKS = () => {
  window.__gv = { answered: 0, filled: 0, drawn: 0 };
  const realFetch = window.fetch;
  window.fetch = function (input, init) {
    const url = typeof input === 'string' ? input : input.url;
    return realFetch.apply(this, arguments).then((response) => {
      if (!url.startsWith('/api/v1/graph?')) return response;
      const json = response.json.bind(response);
      response.json = () => json().then((value) => {
        window.__gv.answered = performance.now();
        return value;
      });
      return response;
    });
  };
  const channel = new MessageChannel();
  channel.port1.onmessage = () => { window.__gv.drawn = performance.now(); };
  const fill = CanvasRenderingContext2D.prototype.fill;
  CanvasRenderingContext2D.prototype.fill = function (...args) {
    if (window.__gv.answered && !window.__gv.filled) {
      window.__gv.filled = performance.now();
      channel.port2.postMessage(0);
    }
    return fill.apply(this, args);
  };
};

// Clicks a view tab and resolves with the milliseconds until the first frame drawn from a new
// graph answer, split into the rule run, the graph request and the rest (script and drawing).
async function openGraph(page) {
  await page.evaluate(() => {
    window.__gv = { answered: 0, filled: 0, drawn: 0 };
    performance.clearResourceTimings();
    window.__gv.start = performance.now();
    document.querySelector('.views button[data-view="graph"]').click();
  });
  await page.waitForFunction(() => window.__gv.drawn > 0, null, { timeout: 60000, polling: 50 });
  return page.evaluate(() => {
    const entry = (part) => performance.getEntriesByType('resource').find((e) => e.name.includes(part));
    const rules = entry('/api/ai/graph/rules');
    const graph = entry('/api/v1/graph?');
    return {
      total: window.__gv.drawn - window.__gv.start,
      rules: rules ? rules.responseEnd - rules.startTime : NaN,
      graph: graph ? graph.responseEnd - graph.startTime : NaN,
      nodes: __murmel.graph.model.nodes.length,
      edges: __murmel.graph.model.edges.length,
    };
  });
}

console.log(`load average at start: ${os.loadavg()[0].toFixed(2)}`);
const sandbox = new Sandbox();
const given = process.env.MURMEL_BENCH_COPY;
const copy = given ?? path.join(sandbox.root, 'data');
if (!given || !existsSync(path.join(copy, 'murmel.db'))) {
  const started = performance.now();
  cpSync(data, copy, { recursive: true });
  console.log(`copied the data folder in ${((performance.now() - started) / 1000).toFixed(1)} s`);
}
sandbox.data = copy;
const server = await serve(sandbox);
const browser = await launchBrowser(sandbox);
try {
  // The rule graph first: its first build reads every message; the view's own run then finds
  // nothing new, as it does for anyone who opens the view a second time.
  const built = performance.now();
  const rules = await callService(server.base, '/api/ai/graph/rules', {});
  console.log(`rule run before measuring: ${((performance.now() - built) / 1000).toFixed(1)} s, ` +
    `${JSON.stringify(rules)}`);

  const first = [];
  const again = [];
  let shape = null;
  // A fresh page with the marks, its first room and its font on screen.
  const openPage = async () => {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: 'ko-KR' });
    await context.addInitScript(MARKS);
    const page = await context.newPage();
    await page.goto(`${server.base}/`);
    await page.waitForFunction(() => document.querySelectorAll('#thread .msg').length > 0, null,
      { timeout: 30000 });
    await page.evaluate(() => document.fonts.ready);
    return { context, page };
  };
  for (let i = 0; i < opens; i++) {
    const { context, page } = await openPage();
    await page.waitForTimeout(500);
    first.push(await openGraph(page));
    await page.waitForFunction(() => __murmel.graph.model.alpha <= 0.02, null, { timeout: 60000 });
    await page.evaluate(() => document.querySelector('.views button[data-view="chat"]').click());
    await page.waitForTimeout(300);
    again.push(await openGraph(page));
    shape = again.at(-1);
    await context.close();
  }
  const part = (list, key) => fmt(list.map((r) => r[key]));
  console.log(`graph: ${shape.nodes} nodes, ${shape.edges} edges`);
  for (const [what, list] of [['first open in a page', first], ['open again after the chat view', again]]) {
    const met = median(list.map((r) => r.total)) <= 300 ? 'met' : 'MISSED';
    console.log(`${what} until the first frame drawn from the answer: ${part(list, 'total')}; floor 300 ms ${met}`);
    console.log(`  of which POST /api/ai/graph/rules ${part(list, 'rules')}`);
    console.log(`  and GET /api/v1/graph?limit=700 ${part(list, 'graph')}`);
  }

  // The simulation: the page's own animation from full heat, frames counted for two seconds, then
  // the cost of one step and one drawing in isolation.
  const { context, page } = await openPage();
  const fps = [];
  const steps = [];
  const draws = [];
  for (let i = 0; i < 5; i++) {
    if (i === 0) await openGraph(page);
    const run = await page.evaluate(async () => {
      await __murmel.graph.load(); // a reload heats the graph (0.5 after the first load)
      __murmel.graph.model.alpha = 1;
      const start = performance.now();
      let frames = 0;
      await new Promise((resolve) => {
        const tick = () => {
          frames++;
          if (performance.now() - start < 2000) requestAnimationFrame(tick);
          else resolve();
        };
        requestAnimationFrame(tick);
      });
      const hot = __murmel.graph.model.alpha > 0.02;
      const elapsed = performance.now() - start;
      // Isolated costs at the heat the simulation starts with.
      const step = [];
      const draw = [];
      for (let j = 0; j < 60; j++) {
        __murmel.graph.model.alpha = 1;
        let t = performance.now();
        __murmel.graph.step();
        step.push(performance.now() - t);
        t = performance.now();
        __murmel.graph.draw();
        draw.push(performance.now() - t);
      }
      __murmel.graph.model.alpha = 0;
      return { fps: (frames * 1000) / elapsed, hot, step, draw, nodes: __murmel.graph.model.nodes.length };
    });
    if (!run.hot) console.log('note: the simulation cooled within the two seconds');
    fps.push(run.fps);
    steps.push(median(run.step));
    draws.push(median(run.draw));
  }
  await context.close();
  console.log(`simulation of ${shape.nodes} nodes, page animation: ${fmt(fps, 'fps')}; floor 30 fps ` +
    `${median(fps) >= 30 ? 'met' : 'MISSED'}`);
  console.log(`  one step (repulsion, springs, centre) ${fmt(steps)}; one drawing ${fmt(draws)}`);
} finally {
  await browser.close();
  await server.stop();
  rmSync(sandbox.root, { recursive: true, force: true });
}

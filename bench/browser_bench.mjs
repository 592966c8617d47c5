// What the browser benchmarks share: the program's build folder from the command line, the
// browser test harness pointed at it, the benchmark archive of bench/run_reads.sh, and the figures.

import { existsSync } from 'node:fs';
import path from 'node:path';

export const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
export const build = path.resolve(process.argv[2] ?? path.join(root, 'build-bench'));
// The harness reads where the program is when it loads.
process.env.MURMEL_BIN_DIR = path.join(build, 'bin');
export const harness = await import('../tests/browser/harness.mjs');

export const work = process.env.MURMEL_BENCH_DIR ?? '/tmp/murmel-bench/run-reads';
export const data = path.join(work, 'data');
export const opens = Number(process.env.MURMEL_BENCH_OPENS ?? 7);
if (!existsSync(path.join(data, 'murmel.db'))) {
  console.error(`no archive in ${data}: run MURMEL_BENCH_KEEP=1 bench/run_reads.sh first`);
  process.exit(2);
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

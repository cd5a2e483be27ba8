// Loads a trace of loadsum_ompt with a third-party reader of the Trace Event
// Format, the trace engine of Chrome DevTools' performance panel
// (@paulirish/trace_engine), and checks what that reader makes of it against
// the tool's report of the same run: the thread names, one span per region,
// one busy and one waiting span per thread of a region, with the report's
// timestamps and durations; and the tree of each thread's spans that the
// panel draws the thread's track from, with every span in it where it belongs.
//   node ompt_trace_reader.mjs READER_FOLDER REPORT TRACE
import fs from 'node:fs';
import path from 'node:path';
import {pathToFileURL} from 'node:url';

const [readerDir, reportPath, tracePath] = process.argv.slice(2);
if (!tracePath) {
  console.error('usage: node ompt_trace_reader.mjs READER_FOLDER REPORT TRACE');
  process.exit(2);
}
// Older Node releases (Debian 12 has 18) lack a method the engine calls.
if (!Array.prototype.toSorted) {
  Object.defineProperty(Array.prototype, 'toSorted', {
    value(compare) { return [...this].sort(compare); },
  });
}
const engineDir = path.join(readerDir, 'node_modules', '@paulirish', 'trace_engine');
const version = JSON.parse(fs.readFileSync(path.join(engineDir, 'package.json'), 'utf8')).version;
const Trace = await import(pathToFileURL(path.join(engineDir, 'models', 'trace', 'trace.js')));

const report = JSON.parse(fs.readFileSync(reportPath, 'utf8'));
const events = JSON.parse(fs.readFileSync(tracePath, 'utf8')).traceEvents;
const model = Trace.TraceModel.Model.createWithAllHandlers();
await model.parse(events);
const parsed = model.parsedTrace();

let passed = 0, failed = 0;
function check(ok, what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    if (failed <= 20) console.error(`FAILED: ${what}`);
  }
}
const near = (a, b) => Math.abs(a - b) <= 5e-4;  // microseconds, as written to the nanosecond

// The threads the reader found, by thread id, across the processes.
const threads = new Map();
for (const [, proc] of parsed.data.Renderer.processes) {
  for (const [tid, thread] of proc.threads) threads.set(Number(tid), thread);
}
let spans = 0;
for (const thread of threads.values()) {
  spans += thread.entries.filter(e => e.ph === 'X').length;
}
// Each thread's spans by region and name, looked up once each.
const spansOf = new Map();
for (const [tid, thread] of threads) {
  const byKey = new Map();
  for (const e of thread.entries) {
    if (e.ph === 'X' && e.args && e.args.region !== undefined) {
      const key = `${e.args.region} ${e.name}`;
      if (!byKey.has(key)) byKey.set(key, e);
    }
  }
  spansOf.set(tid, byKey);
}
const spanOf = (tid, region, name) => spansOf.get(tid)?.get(`${region} ${name}`);
let expected = 0;
report.regions.forEach((region, k) => {
  expected += 1 + 2 * region.threads.length;
  const span = spanOf(region.threads[0].tid, k + 1, `region ${k + 1}`);
  check(span && near(span.ts, region.begin_ns / 1000) &&
            near(span.dur, (region.end_ns - region.begin_ns) / 1000),
        `region ${k + 1}: its span on the primary thread`);
  for (const x of region.threads) {
    const who = `region ${k + 1}, team index ${x.index}, tid ${x.tid}`;
    const thread = threads.get(x.tid);
    check(thread !== undefined, `${who}: the reader found no such thread`);
    if (!thread) continue;
    check(/^team index \d+, tid \d+$/.test(thread.name) && thread.name.endsWith(`, tid ${x.tid}`),
          `${who}: the thread is named ${JSON.stringify(thread.name)}`);
    const busy = spanOf(x.tid, k + 1, 'busy'), wait = spanOf(x.tid, k + 1, 'wait');
    check(busy && near(busy.ts, x.begin_ns / 1000) &&
              near(busy.dur, (x.arrive_ns - x.begin_ns) / 1000) &&
              near(busy.dur * 1e-6, x.busy_wall_s),
          `${who}: busy span ${busy && [busy.ts, busy.dur]}`);
    check(wait && near(wait.ts, x.arrive_ns / 1000) &&
              near(wait.dur, (x.release_ns - x.arrive_ns) / 1000) &&
              near(wait.dur * 1e-6, x.wait_wall_s),
          `${who}: waiting span ${wait && [wait.ts, wait.dur]}`);
  }
});
check(spans === expected, `the reader found ${spans} complete events, the report makes ${expected}`);

// The panel's tree: the reader nests a span under the one before it when it
// starts before that one ends, both as ts + dur in its own arithmetic, and
// leaves it out of the track when it then ends past it. A region's span is a
// root of its primary thread's track with that thread's busy and waiting spans
// of the region right under it; every other thread's spans are roots.
const primaryOf = new Map(report.regions.map((region, k) => [k + 1, region.threads[0].tid]));
const entryToNode = parsed.data.Renderer.entryToNode;
let drawn = 0, left = 0;
for (const [tid, thread] of threads) {
  const regionSpans = new Map();
  for (const e of thread.entries) {
    if (e.ph === 'X' && e.cat === 'region') regionSpans.set(e.args.region, e);
  }
  for (const e of thread.entries) {
    if (e.ph !== 'X') continue;
    const node = entryToNode.get(e);
    const what = `tid ${tid}, ${e.name} of region ${e.args.region} at ${e.ts} for ${e.dur}`;
    if (!node) {
      ++left;
      check(false, `${what}: left out of the thread's track`);
      continue;
    }
    ++drawn;
    const under = e.cat === 'thread' && primaryOf.get(e.args.region) === tid
        ? regionSpans.get(e.args.region) : undefined;
    const parent = node.parent ? node.parent.entry : undefined;
    check(parent === under,
          `${what}: drawn under ${parent ? parent.name : 'nothing'}, not ${under ? under.name : 'nothing'}`);
  }
}
check(left === 0, `${left} of ${drawn + left} spans left out of their threads' tracks`);
console.log(`@paulirish/trace_engine ${version} read ${events.length} events: ${threads.size} ` +
            `threads, ${spans} complete events, for ${report.regions.length} region(s); ` +
            `${drawn} spans drawn`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);

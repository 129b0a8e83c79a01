'use strict';
// Windows keeps a process's parent id after the parent has exited, and gives
// the id to a later process. Wine does the same: once a few hundred ids are
// free it hands them out again, the longest free first. Linux gives an orphan
// a new parent and reuses an id only after pid_max starts, so there the case
// cannot be made.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const { scan } = require('./helpers');

// Enough for wine, which needed about 250 starts here; the bound only ends a
// run in which the id never comes back.
const MAX_STARTS = 4000;
const STARTS_AT_ONCE = 8;
const START_ATTEMPTS = 3;
const START_RETRY_DELAY_MS = 500;

// Starts the orphan-to-be detached (outside this starter's job, which would
// end it with the starter), prints its pid and exits. The orphan ends on its
// own if nothing stops it. A start is tried again as start() below does.
const ORPHAN_STARTER = `
  const { spawn } = require('node:child_process');
  function startOrphan(attempt) {
    let orphan;
    try {
      orphan = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 300000)'],
                     { detached: true, stdio: 'ignore' });
    } catch (err) {
      if (err.code !== 'UNKNOWN' || attempt === ${START_ATTEMPTS}) throw err;
      setTimeout(() => startOrphan(attempt + 1), ${START_RETRY_DELAY_MS});
      return;
    }
    orphan.on('spawn', () => { console.log(orphan.pid); process.exit(0); });
  }
  startOrphan(1);
`;

const exited = (child) => new Promise((resolve) => child.once('exit', resolve));

// Under wine, with many processes starting at once, a start now and then fails
// with an internal error (UNKNOWN here) for a program that is there; Windows
// does not. Such a start is tried again before it counts.
async function start(file, args, options) {
  for (let attempt = 1; ; attempt++) {
    try {
      return spawn(file, args, options);
    } catch (err) {
      if (err.code !== 'UNKNOWN' || attempt === START_ATTEMPTS) throw err;
    }
    await sleep(START_RETRY_DELAY_MS);
  }
}

async function firstLine(stream) {
  let text = '';
  for await (const chunk of stream) {
    text += chunk;
    const end = text.indexOf('\n');
    if (end >= 0) return text.slice(0, end).trim();
  }
  throw new Error('the process ended before it printed a line');
}

// Starts a cmd.exe that prints a line and then waits for commands on its
// input, and resolves once the line has come: under wine, kills that came
// right after the start were lost, and those processes ran on.
async function startCmd() {
  const child = await start('cmd.exe', ['/k', 'echo', 'ready'], { stdio: ['pipe', 'pipe', 'ignore'] });
  const exit = exited(child);
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('error', reject);
    exit.then(() => reject(new Error('cmd.exe ended before it ran')));
  });
  return { child, exit };
}

// Starts short-lived processes until one of them receives `pid`, and returns
// that one still running.
async function startUntilPid(pid) {
  for (let started = 0; started < MAX_STARTS; started += STARTS_AT_ONCE) {
    const batch = await Promise.all(Array.from({ length: STARTS_AT_ONCE }, startCmd));
    const holder = batch.find((b) => b.child.pid === pid);
    for (const b of batch) if (b !== holder) b.child.kill();
    await Promise.all(batch.filter((b) => b !== holder).map((b) => b.exit));
    if (holder) return holder;
  }
  throw new Error(`no process received the id ${pid} in ${MAX_STARTS} starts`);
}

test('a process is not listed under a later process that received its exited parent\'s id', {
  skip: process.platform !== 'win32' && 'Linux reparents orphans and reuses ids only after pid_max starts',
  timeout: 400_000,
}, async (t) => {
  const starter = await start(process.execPath, ['-e', ORPHAN_STARTER],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const starterExit = exited(starter);
  const orphan = Number(await firstLine(starter.stdout));
  t.after(() => { try { process.kill(orphan); } catch { /* it has ended */ } });
  await starterExit;

  const holder = await startUntilPid(starter.pid);
  t.after(async () => { holder.child.kill(); await holder.exit; });

  // The snapshot still names the exited starter's id as the orphan's parent.
  const [orphanRecord] = await scan([orphan]);
  assert.deepEqual(orphanRecord.slice(0, 2), [orphan, starter.pid]);

  const records = await scan([holder.child.pid]);
  assert.deepEqual(records[0].slice(0, 3), [holder.child.pid, process.pid, 'cmd.exe']);
  assert.ok(!records.some((r) => r[0] === orphan),
    `the orphan ${orphan} is listed under ${holder.child.pid}: ${JSON.stringify(records)}`);
});

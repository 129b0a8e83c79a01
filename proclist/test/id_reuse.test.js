'use strict';
// Windows keeps a process's parent id after the parent has exited, and gives
// the id to a later process. Wine does the same: once a few hundred ids are
// free it hands them out again, the longest free first. Linux gives an orphan
// a new parent and reuses an id only after pid_max starts, so there the case
// cannot be made.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { scan } = require('./helpers');

// Enough for wine, which needed about 250 starts here; the bound only ends a
// run in which the id never comes back.
const MAX_STARTS = 4000;
const STARTS_AT_ONCE = 8;

// Starts the orphan-to-be detached (outside this starter's job, which would
// end it with the starter), prints its pid and exits. The orphan ends on its
// own if nothing stops it.
const ORPHAN_STARTER = `
  const orphan = require('node:child_process').spawn(
    process.execPath, ['-e', 'setTimeout(() => {}, 300000)'], { detached: true, stdio: 'ignore' });
  orphan.on('spawn', () => { console.log(orphan.pid); process.exit(0); });
`;

const exited = (child) => new Promise((resolve) => child.once('exit', resolve));

async function firstLine(stream) {
  let text = '';
  for await (const chunk of stream) {
    text += chunk;
    const end = text.indexOf('\n');
    if (end >= 0) return text.slice(0, end).trim();
  }
  throw new Error('the process ended before it printed a line');
}

// Starts short-lived processes (cmd.exe, which waits for commands on its
// input) until one of them receives `pid`, and returns that one still running.
// The others are killed: under wine, ending their input instead left some of
// them waiting for good (node flushes the pipe on a pool thread before it
// closes it).
async function startUntilPid(pid) {
  for (let started = 0; started < MAX_STARTS; started += STARTS_AT_ONCE) {
    const batch = Array.from({ length: STARTS_AT_ONCE }, () => {
      const child = spawn('cmd.exe', [], { stdio: ['pipe', 'ignore', 'ignore'] });
      return { child, exit: exited(child), spawned: new Promise((resolve, reject) => {
        child.once('spawn', resolve);
        child.once('error', reject);
      }) };
    });
    await Promise.all(batch.map((b) => b.spawned));
    const holder = batch.find((b) => b.child.pid === pid);
    for (const b of batch) if (b !== holder) b.child.kill();
    await Promise.all(batch.filter((b) => b !== holder).map((b) => b.exit));
    if (holder) return holder;
  }
  throw new Error(`no process received the id ${pid} in ${MAX_STARTS} starts`);
}

test('a process is not listed under a later process that received its exited parent\'s id', {
  skip: process.platform !== 'win32' && 'Linux reparents orphans and reuses ids only after pid_max starts',
}, async (t) => {
  const starter = spawn(process.execPath, ['-e', ORPHAN_STARTER], { stdio: ['ignore', 'pipe', 'inherit'] });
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

'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { addon, scan, nodeName, spawnTree, levels } = require('./helpers');

test('the exports object holds only the scan function, with no name of its own', () => {
  assert.deepEqual(Object.keys(addon), ['tandel_proclist_scan_async']);
  assert.equal(typeof addon.tandel_proclist_scan_async, 'function');
  assert.equal(addon.tandel_proclist_scan_async.name, '');
});

test('a tree of real processes', async (t) => {
  // root -> [a -> [a1, a2 -> [a21]], b]
  const tree = await spawnTree([[[], [[]]], []]);
  t.after(() => tree.stop());
  const byPid = new Map();
  const parentOf = new Map();
  (function index(node, parent) {
    byPid.set(node.pid, node);
    parentOf.set(node.pid, parent);
    node.children.forEach((c) => index(c, node.pid));
  })(tree, process.pid);

  const records = await scan([tree.pid]);

  await t.test('lists the root and every descendant once, breadth first', () => {
    const pids = records.map((r) => r[0]);
    assert.equal(new Set(pids).size, pids.length);
    // Siblings come in snapshot order, which the system picks; levels do not.
    let at = 0;
    for (const level of levels(tree)) {
      assert.deepEqual(new Set(pids.slice(at, at + level.length)), new Set(level));
      at += level.length;
    }
    assert.equal(pids.length, byPid.size);
  });

  await t.test('gives each process its parent and its name', () => {
    for (const [pid, ppid, name] of records) {
      assert.equal(ppid, parentOf.get(pid), `parent of ${pid}`);
      assert.equal(name, nodeName, `name of ${pid}`);
    }
  });

  await t.test('reads plausible CPU time and working set', () => {
    for (const [pid, , , , cpuMs, workingSetMib] of records) {
      assert.ok(Number.isInteger(cpuMs) && cpuMs >= 0, `cpu of ${pid}: ${cpuMs}`);
      // A running node holds its heap and code resident: several MiB at least.
      assert.ok(workingSetMib >= 4 && workingSetMib < 4096, `working set of ${pid}: ${workingSetMib}`);
    }
  });

  await t.test('a root met again inside an earlier root\'s walk is listed once, in that walk', async () => {
    const inner = tree.children[0].pid;
    const again = await scan([tree.pid, inner]);
    assert.deepEqual(again.map((r) => r[0]).sort(), records.map((r) => r[0]).sort());
    const fromInner = await scan([inner, tree.pid]);
    assert.equal(fromInner[0][0], inner);
    assert.equal(fromInner.filter((r) => r[0] === tree.pid).length, 1);
    assert.equal(fromInner.length, records.length);
  });

  await t.test('every record has the seven fields in their order', () => {
    for (const record of records) {
      assert.ok(Array.isArray(record));
      assert.equal(record.length, 7);
      const [pid, ppid, name, reservedText, cpuMs, workingSetMib, reservedList] = record;
      for (const n of [pid, ppid, cpuMs, workingSetMib]) assert.equal(typeof n, 'number');
      assert.ok(Number.isInteger(pid) && pid > 0);
      assert.equal(typeof name, 'string');
      assert.equal(reservedText, '');
      assert.ok(Array.isArray(reservedList));
      assert.equal(reservedList.length, 0);
    }
  });
});

test('this process is counted with its own CPU time and memory', async () => {
  const cpuMs = () => { const u = process.cpuUsage(); return (u.user + u.system) / 1000; };
  while (cpuMs() < 150);
  const [self] = await scan([process.pid]);
  assert.equal(self[0], process.pid);
  assert.equal(self[2], nodeName);
  assert.ok(self[4] >= 100, `cpu ${self[4]} ms, node counts ${cpuMs()} ms`);
  const rssMib = Math.floor(process.memoryUsage().rss / 2 ** 20);
  assert.ok(self[5] >= rssMib / 2 && self[5] <= rssMib * 2, `working set ${self[5]} MiB, rss ${rssMib} MiB`);
});

test('each process is counted with its own CPU time', async (t) => {
  if (process.env.WINEPREFIX !== undefined) {
    t.skip('wine reports the calling process\'s times for every process');
    return;
  }
  // The child spins until it has used 300 ms more CPU than this process has so far.
  const cpuMs = () => { const u = process.cpuUsage(); return (u.user + u.system) / 1000; };
  const target = cpuMs() + 300;
  const busy = spawn(process.execPath, ['-e', `
    const cpuMs = () => { const u = process.cpuUsage(); return (u.user + u.system) / 1000; };
    while (cpuMs() < ${target});
    console.log('ready');
    process.stdin.on('end', () => process.exit(0));
    process.stdin.resume();`], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => busy.on('exit', resolve));
  t.after(async () => { busy.stdin.end(); await exited; });
  await new Promise((resolve) => busy.stdout.once('data', resolve));

  const [self, child] = await scan([process.pid]);
  assert.equal(child[0], busy.pid);
  assert.ok(child[4] >= target - 20, `busy child: ${child[4]} ms, spun to ${target} ms`);
  assert.ok(self[4] <= cpuMs() + 20, `this process: ${self[4]} ms, node counts ${cpuMs()} ms`);
  assert.ok(child[4] > self[4] + 150, `busy child ${child[4]} ms, this process ${self[4]} ms`);
});

test('many scans in flight at once each settle with their own roots', async (t) => {
  const tree = await spawnTree([[], []]);
  t.after(() => tree.stop());
  const roots = Array.from({ length: 40 }, (_, i) => (i % 2 ? [tree.pid] : [process.pid]));
  const results = await Promise.all(roots.map((r) => scan(r)));
  results.forEach((records, i) => {
    assert.equal(records[0][0], roots[i][0]);
    if (roots[i][0] === tree.pid) assert.equal(records.length, 3);
  });
});

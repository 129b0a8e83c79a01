'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { scan, spawnTree } = require('./helpers');

// Ids that no process can have here: usable as roots, never found.
const absent = (n) => Array.from({ length: n }, (_, i) => 4294967295 - i);

test('root ids are read from the argument by its rules', async (t) => {
  const child = await spawnTree([]);
  t.after(() => child.stop());
  const self = process.pid;
  const sparse = [];
  sparse[3] = child.pid;
  sparse.length = 5;
  delete sparse[3];
  const usableAt = (index) => {
    const a = new Array(2000).fill(0);
    a[index] = child.pid;
    return a;
  };

  // Each case: the arguments, and the first pids of the result (or all of them
  // with `exact`). A fallback to this process shows as `self` first: the child
  // never comes before its parent.
  const cases = [
    ['no argument', [], [self]],
    ['undefined', [undefined], [self]],
    ['null', [null], [self]],
    ['a number', [child.pid], [self]],
    ['a string', [String(child.pid)], [self]],
    ['an array-like object', [{ 0: child.pid, length: 1 }], [self]],
    ['a typed array', [Uint32Array.of(child.pid)], [self]],
    ['an empty array', [[]], [self]],
    ['only unusable elements',
     [[0, -1, 1.5, NaN, Infinity, -Infinity, 4294967296, 4294967295.5, String(child.pid), null, undefined,
       true, {}, [child.pid], 2 ** 53]], [self]],
    ['holes', [sparse], [self]],
    ['the same pid twice', [[child.pid, child.pid]], [child.pid], 'exact'],
    ['a usable pid among unusable ones', [[0, 'x', child.pid, -5]], [child.pid], 'exact'],
    ['4294967295 is usable', [[4294967295]], [], 'exact'],
    ['the 64th distinct pid is used', [[...absent(63), child.pid]], [child.pid], 'exact'],
    ['the 65th distinct pid is not', [[...absent(64), child.pid]], [], 'exact'],
    ['duplicates do not count towards 64', [[...absent(63), ...absent(63), child.pid]], [child.pid], 'exact'],
    ['element 1023 is read', [usableAt(1023)], [child.pid], 'exact'],
    ['element 1024 is not', [usableAt(1024)], [self]],
    ['a root of 0 is skipped', [[0, child.pid]], [child.pid], 'exact'],
    ['roots keep their order', [[child.pid, self]], [child.pid, self]],
  ];
  for (const [name, args, expected, exact] of cases) {
    await t.test(name, async () => {
      const pids = (await scan(...args)).map((r) => r[0]);
      if (exact) assert.deepEqual(pids, expected);
      else assert.deepEqual(pids.slice(0, expected.length), expected);
    });
  }
});

test('the promise never rejects for a bad argument', async () => {
  for (const arg of [Symbol('x'), () => 1, new Proxy([], {}), Object.create(null)]) {
    const records = await scan(arg);
    assert.equal(records[0][0], process.pid);
  }
});

test('an element whose getter throws makes the call throw, and nothing else breaks', async () => {
  const trap = [process.pid];
  Object.defineProperty(trap, 0, { get() { throw new Error('getter failed'); } });
  assert.throws(() => scan(trap), { message: 'getter failed' });
  const records = await scan();
  assert.equal(records[0][0], process.pid);
});

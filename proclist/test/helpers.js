'use strict';
// Shared by the add-on's test files: the add-on under test (named by the
// TANDEL_PROCLIST_ADDON environment variable, so that one suite serves the
// Linux and the Windows build) and a tree of real processes to scan.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const addonPath = process.env.TANDEL_PROCLIST_ADDON;
if (!addonPath) {
  throw new Error('TANDEL_PROCLIST_ADDON must name the built tandel_proclist.node');
}
const addon = require(addonPath);
const scan = (...args) => addon.tandel_proclist_scan_async(...args);

// The name a process list shows for a node started from process.execPath:
// Windows gives the executable's file name, Linux the first 15 bytes of it.
const nodeName = process.platform === 'win32'
  ? path.win32.basename(process.execPath)
  : path.basename(process.execPath).slice(0, 15);

// Each process of the tree starts its children one after the other, waits for
// each to report its subtree on one stdout line, reports its own, and exits
// when its stdin closes, which closes its children's stdin in turn.
const TREE_NODE = `
  const { spawn } = require('node:child_process');
  const shape = JSON.parse(process.argv[2]);
  const children = [];
  const firstLine = (stream) => new Promise((resolve, reject) => {
    let text = '';
    stream.on('data', (d) => {
      text += d;
      const end = text.indexOf('\\n');
      if (end >= 0) { stream.removeAllListeners('data'); resolve(JSON.parse(text.slice(0, end))); }
    });
    stream.on('end', () => reject(new Error('child ended before reporting')));
  });
  (async () => {
    for (const sub of shape) {
      const child = spawn(process.execPath, [__filename, JSON.stringify(sub)],
                          { stdio: ['pipe', 'pipe', 'inherit'] });
      children.push({ child, tree: await firstLine(child.stdout) });
    }
    process.stdout.write(JSON.stringify({ pid: process.pid, children: children.map((c) => c.tree) }) + '\\n');
  })();
  process.stdin.on('end', () => { for (const c of children) c.child.stdin.end(); process.exit(0); });
  process.stdin.resume();
`;

// Starts a process tree of the given shape (an array of child shapes) and
// resolves to { pid, children: [...], stop() } once every process runs.
let treeScript;
async function spawnTree(shape) {
  if (!treeScript) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proclist-test-'));
    treeScript = path.join(dir, 'tree-node.js');
    fs.writeFileSync(treeScript, TREE_NODE);
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  }
  const child = spawn(process.execPath, [treeScript, JSON.stringify(shape)],
                      { stdio: ['pipe', 'pipe', 'inherit'] });
  const tree = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      const end = text.indexOf('\n');
      if (end >= 0) resolve(JSON.parse(text.slice(0, end)));
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`tree root exited with ${code}`)));
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  tree.stop = async () => {
    child.stdin.end();
    await exited;
  };
  return tree;
}

// Breadth-first levels of a reported tree: [[root], [its children], ...].
function levels(tree) {
  const out = [];
  for (let level = [tree]; level.length; level = level.flatMap((t) => t.children)) {
    out.push(level.map((t) => t.pid));
  }
  return out;
}

module.exports = { addon, scan, nodeName, spawnTree, levels };

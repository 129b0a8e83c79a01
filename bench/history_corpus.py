#!/usr/bin/env python3
"""Writes a `git fast-import` stream of a made-up history that ends in a given tree.

The history is written backwards: it starts from the final files (read from the
commit SOURCE of the repository at SOURCE_REPO) and undoes one commit at a time,
so the newest commit's tree is that commit's tree exactly while the older trees
drift away from it. Blobs are written as they are made (newest first, each
with a mark); the commits follow, oldest first.

The shape follows repositories that people index: merges of short topic
branches, small edits concentrated on a few hot files (a Zipf curve), a few
wide commits, and files added, removed and renamed over the years. Everything
comes from one seeded random generator: the same seed and the same final tree
give the same stream, and so the same commit ids.

Usage: history_corpus.py SOURCE_REPO [--commits N] [--seed S] > stream
Statistics go to standard error.
"""

import argparse
import bisect
import itertools
import os
import random
import subprocess
import sys

MERGE_FRACTION = 0.08
TOPIC_COMMITS = (1, 5)  # commits on a topic branch before its merge
CONCURRENT_MAINLINE = (0, 4)  # mainline commits made while a topic is open
WIDE_FRACTION = 0.01
WIDE_FILES = (10, 40)
FILES_PER_COMMIT_MEAN = 2.3  # ordinary commits, geometric; with the wide ones about 2.5 overall
FILES_PER_COMMIT_MAX = 9
HUNKS_PER_FILE = ((1, 2, 3), (50, 35, 15))
HUNK_LINES = (1, 3)
ADDED_FRACTION = 0.60  # of the final files, added during the history
REMOVED_FRACTION = 0.30  # files removed during the history, per final file
RENAMED_FRACTION = 0.15  # renames, per final file
RENAME_WITH_EDIT = 0.30
ZIPF_EXPONENT = 1.0
ZIPF_OFFSET = 10  # weight of rank r is 1 / (r + offset)^exponent
HOT_FILE_MAX_BYTES = 128 * 1024  # bigger files are edited only by wide commits
POOL_LINE_STRIDE = 4  # every 4th line of the final files feeds new text
FIRST_COMMIT_TIME = 1257811200  # 2009-11-10
LAST_COMMIT_TIME = 1659398400  # 2022-08-02
AUTHORS = 400
PICK_ATTEMPTS = 64

WORDS = (
    "add fix remove use avoid handle check simplify move rename clean update "
    "support make allow report reject skip cache split merge inline reduce "
    "parser scanner linker compiler runtime scheduler allocator stack heap "
    "channel timer signal type method interface closure escape analysis "
    "register constant loop branch frame symbol section table index buffer "
    "error message test benchmark race profile trace debug build flag option "
    "path file package import export generic value pointer slice map string"
).split()


class File:
    """One file over its life; `path` and the content are as of the commit being undone."""

    __slots__ = ("path", "mode", "data", "lines", "mark", "text", "hot", "alive")

    def __init__(self, path, mode, data):
        self.path = path
        self.mode = mode
        self.data = data
        self.lines = None
        self.mark = None
        self.text = mode != b"120000" and b"\0" not in data
        self.hot = self.text and len(data) <= HOT_FILE_MAX_BYTES
        self.alive = True

    def content(self):
        if self.lines is not None:
            self.data = b"".join(self.lines)
            self.lines = None
        return self.data

    def editable_lines(self):
        if self.lines is None:
            self.lines = self.data.splitlines(keepends=True)
            self.data = None
        return self.lines


class Commit:
    __slots__ = ("kind", "group", "parent", "merge_parent", "time", "author", "changes")

    def __init__(self, kind, group, parent):
        self.kind = kind  # "main", "topic", "concurrent" (mainline, topic open) or "merge"
        self.group = group
        self.parent = parent
        self.merge_parent = None
        self.time = 0
        self.author = 0
        self.changes = {}  # path -> (mode, blob mark), or None for a deletion


def read_tree(repo):
    listing = subprocess.run(
        ["git", "-C", repo, "ls-tree", "-r", "-z", "HEAD"],
        check=True, stdout=subprocess.PIPE).stdout
    entries = []
    for record in listing.split(b"\0"):
        if record:
            meta, path = record.split(b"\t", 1)
            mode, kind, oid = meta.split(b" ")
            if kind != b"blob":
                sys.exit(f"history_corpus: {path!r} is a {kind!r}, only blobs are supported")
            entries.append((path, mode, oid))
    batch = subprocess.run(
        ["git", "-C", repo, "cat-file", "--batch"], check=True,
        input=b"".join(oid + b"\n" for _, _, oid in entries), stdout=subprocess.PIPE).stdout
    files, at = [], 0
    for path, mode, _ in entries:
        header_end = batch.index(b"\n", at)
        size = int(batch[at:header_end].split(b" ")[2])
        files.append(File(path, mode, batch[header_end + 1:header_end + 1 + size]))
        at = header_end + 1 + size + 1
    return files


def plan_topology(rng, total):
    """The commits, oldest first: a root, mainline commits and merged topic groups."""
    merges = round(total * MERGE_FRACTION)
    topic_lengths = [rng.randint(*TOPIC_COMMITS) for _ in range(merges)]
    concurrent = [rng.randint(*CONCURRENT_MAINLINE) for _ in range(merges)]
    free = total - 1 - merges - sum(topic_lengths) - sum(concurrent)
    if free < 0:
        sys.exit("history_corpus: too few commits for the merges asked for")
    order = [None] * free + list(range(merges))
    rng.shuffle(order)
    commits = [Commit("main", None, None)]
    head = 0
    for group in order:
        if group is None:
            commits.append(Commit("main", None, head))
            head = len(commits) - 1
            continue
        fork, tip = head, head
        for _ in range(topic_lengths[group]):
            commits.append(Commit("topic", group, tip))
            tip = len(commits) - 1
        main_tip = fork
        for _ in range(concurrent[group]):
            commits.append(Commit("concurrent", group, main_tip))
            main_tip = len(commits) - 1
        merge = Commit("merge", group, main_tip)
        merge.merge_parent = tip
        commits.append(merge)
        head = len(commits) - 1
    assign_times(rng, commits)
    return commits


def assign_times(rng, commits):
    """Parents are always older; a topic's commits interleave with the mainline's."""
    mean_gap = (LAST_COMMIT_TIME - FIRST_COMMIT_TIME) / len(commits)
    weights = list(itertools.accumulate(1.0 / (a + 1) for a in range(AUTHORS)))
    clock = float(FIRST_COMMIT_TIME)
    i = 0
    while i < len(commits):
        j = i
        while commits[j].kind in ("topic", "concurrent"):
            j += 1
        window = list(range(i, j))  # topic commits, then the mainline's, in parent order
        slots = []
        for _ in window:
            clock += rng.expovariate(1.0 / mean_gap)
            slots.append(int(clock))
        topic = [k for k in window if commits[k].kind == "topic"]
        mainline = [k for k in window if commits[k].kind == "concurrent"]
        picked = sorted(rng.sample(range(len(slots)), len(topic)))
        rest = [s for s in range(len(slots)) if s not in picked]
        for k, s in zip(topic + mainline, picked + rest):
            commits[k].time = slots[s]
        clock += rng.expovariate(1.0 / mean_gap)
        commits[j].time = int(clock)
        i = j + 1
    for commit in commits:
        commit.author = bisect.bisect(weights, rng.random() * weights[-1])


def plan_events(rng, commits, final_count, removed):
    """Adds, removals and renames: commit index -> [(kind, file)].

    Each file's events fall on distinct commits in the order add, renames,
    removal. Within one topic group they stay on one side (topic or mainline),
    so that the two sides never touch the same file and the merge is clean.
    """
    positions = [i for i, c in enumerate(commits) if i > 0 and c.kind != "merge"]
    lives = [(f, rng.random() < ADDED_FRACTION, False) for f in range(final_count)]
    lives += [(f, rng.random() < ADDED_FRACTION, True) for f in removed]
    renames = [0] * len(lives)
    for _ in range(round(final_count * RENAMED_FRACTION)):
        renames[rng.randrange(len(lives))] += 1
    events = {}
    for (f, added, is_removed), renamed in zip(lives, renames):
        kinds = ["add"] * added + ["rename"] * renamed + ["remove"] * is_removed
        while True:
            at = [positions[p] for p in sorted(rng.sample(range(len(positions)), len(kinds)))]
            sides = {}
            if all(sides.setdefault(commits[i].group, commits[i].kind) == commits[i].kind
                   for i in at if commits[i].group is not None):
                break
        for i, kind in zip(at, kinds):
            events.setdefault(i, []).append((kind, f))
    return events


class Generator:
    def __init__(self, rng, files, out):
        self.rng = rng
        self.files = files
        self.out = out
        self.marks = itertools.count(1)
        self.used_paths = {f.path for f in files}
        self.dirs = {os.path.dirname(f.path) for f in files}
        for d in list(self.dirs):
            while d:
                d = os.path.dirname(d)
                self.dirs.add(d)
        self.pool = [line if line.endswith(b"\n") else line + b"\n"
                     for f in files if f.hot
                     for line in f.data.splitlines(keepends=True)[::POOL_LINE_STRIDE]]
        self.blob_bytes = 0
        self.blobs = 0
        self.edits = 0
        self.files_changed = 0

    def make_hot_ranks(self, count):
        self.ranked = list(range(count))
        self.rng.shuffle(self.ranked)
        self.cumulative = list(itertools.accumulate(
            1.0 / (r + 1 + ZIPF_OFFSET) ** ZIPF_EXPONENT for r in range(count)))

    def blob(self, f):
        """The file's current content as (mode, mark), written to the stream once."""
        if f.mark is None:
            data = f.content()
            f.mark = next(self.marks)
            self.out.write(b"blob\nmark :%d\ndata %d\n" % (f.mark, len(data)))
            self.out.write(data)
            self.out.write(b"\n")
            self.blob_bytes += len(data)
            self.blobs += 1
        return f.mode, f.mark

    def undo_edit(self, f):
        """Turns the file into a version one commit older: 1-3 hunks of 1-3 lines."""
        rng = self.rng
        lines = f.editable_lines()
        hunks = rng.choices(*HUNKS_PER_FILE)[0]
        for _ in range(hunks):
            a = rng.randint(*HUNK_LINES)
            if len(lines) <= a + 1:
                op = "deleted"
            else:
                op = rng.choices(("changed", "added", "deleted"), (2, 1, 1))[0]
            at = rng.randrange(len(lines)) if lines else 0
            if op == "added":  # the commit added these lines: they were not there
                del lines[at:at + a]
            elif op == "deleted":  # the commit removed lines: put some back
                lines[at:at] = [rng.choice(self.pool) for _ in range(a)]
            else:
                b = rng.randint(*HUNK_LINES)
                lines[at:at + a] = [rng.choice(self.pool) for _ in range(b)]
        f.mark = None
        self.edits += 1

    def new_path(self, directory, donor):
        stem, ext = os.path.splitext(os.path.basename(donor))
        while True:
            name = b"%s_%s%s" % (stem, self.rng.choice(WORDS).encode(), ext)
            path = os.path.join(directory, name) if directory else name
            if path not in self.used_paths and path not in self.dirs:
                self.used_paths.add(path)
                return path

    def removed_file(self, final_count):
        """A file that the history removes again: a relative of a final file, elsewhere."""
        rng = self.rng
        donor = self.files[rng.randrange(final_count)]
        home = self.files[rng.randrange(final_count)]
        f = File(self.new_path(os.path.dirname(home.path), donor.path), donor.mode, donor.data)
        f.alive = False
        return f

    def pick_hot(self, avoid):
        for _ in range(PICK_ATTEMPTS):
            r = bisect.bisect(self.cumulative, self.rng.random() * self.cumulative[-1])
            f = self.files[self.ranked[min(r, len(self.ranked) - 1)]]
            if f.alive and f.hot and f not in avoid:
                return f
        return None

    def pick_wide(self, count, avoid):
        rng = self.rng
        alive = [f for f in self.files if f.alive and f.text and f not in avoid]
        if not alive:
            return []
        directory = os.path.dirname(rng.choice(alive).path)
        for _ in range(rng.randint(0, 2)):
            directory = os.path.dirname(directory) or directory
        near = [f for f in alive if f.path.startswith(directory + b"/")]
        picked = rng.sample(near, min(count, len(near)))
        while len(picked) < min(count, len(alive)):
            f = rng.choice(alive)
            if f not in picked:
                picked.append(f)
        return picked

    def undo_commit(self, commit, events, avoid):
        """Undoes one commit on the current state; fills commit.changes. Returns the files touched."""
        rng = self.rng
        touched = []
        for kind, f in events:
            f = self.files[f]
            touched.append(f)
            if kind == "remove":
                commit.changes[f.path] = None
                f.alive = True
                f.mark = None
                if f.text:
                    self.undo_edit(f)
            elif kind == "add":
                commit.changes[f.path] = self.blob(f)
                f.alive = False
            else:
                commit.changes[f.path] = self.blob(f)
                if rng.random() < 0.7:
                    directory = os.path.dirname(f.path)
                else:
                    directory = os.path.dirname(rng.choice(self.files).path)
                f.path = self.new_path(directory, f.path)
                commit.changes[f.path] = None
                if f.text and rng.random() < RENAME_WITH_EDIT:
                    self.undo_edit(f)
        busy = avoid | set(touched)
        if rng.random() < WIDE_FRACTION:
            edits = self.pick_wide(rng.randint(*WIDE_FILES), busy)
        else:
            count = 1
            while count < FILES_PER_COMMIT_MAX and rng.random() > 1.0 / FILES_PER_COMMIT_MEAN:
                count += 1
            edits = []
            for _ in range(max(0, count - len(events))):
                f = self.pick_hot(busy)
                if f is not None:
                    busy.add(f)
                    edits.append(f)
        for f in edits:
            commit.changes[f.path] = self.blob(f)
            self.undo_edit(f)
        self.files_changed += len(touched) + len(edits)
        return touched + edits


def quote(path):
    if path.startswith(b'"') or b"\n" in path or b"\\" in path:
        return b'"' + path.replace(b"\\", b"\\\\").replace(b'"', b'\\"').replace(b"\n", b"\\n") + b'"'
    return path


def message(rng, commit, commits):
    if commit.kind == "merge":
        return b"Merge branch 'dev.%s-%s'\n" % (rng.choice(WORDS).encode(), rng.choice(WORDS).encode())
    paths = sorted(p for p in commit.changes if p)
    area = os.path.dirname(paths[0]).removeprefix(b"src/") if paths else b"all"
    subject = b"%s: %s" % (area, b" ".join(w.encode() for w in rng.sample(WORDS, rng.randint(3, 8))))
    body = [b" ".join(w.encode() for w in rng.choices(WORDS, k=rng.randint(6, 12)))
            for _ in range(rng.randint(0, 6))]
    text = subject + b"\n"
    if body:
        text += b"\n" + b"\n".join(body) + b"\n"
    return text + b"\nChange-Id: I%040x\n" % rng.getrandbits(160)


def write_commits(rng, out, commits, root_changes, blob_marks):
    """Oldest first; a merge carries its topic's changes against its first parent."""
    first = blob_marks + 1
    for i, commit in enumerate(commits):
        author = b"Developer %d <dev%d@example.invalid> %d +0000" % (
            commit.author, commit.author, commit.time)
        if commit.kind == "merge":
            composite = {}
            for k in topic_commits(commits, commit):
                composite.update(commits[k].changes)
            commit.changes = composite
        text = message(rng, commit, commits)
        out.write(b"commit refs/heads/main\nmark :%d\nauthor %s\ncommitter %s\ndata %d\n%s"
                  % (first + i, author, author, len(text), text))
        if commit.parent is not None:
            out.write(b"from :%d\n" % (first + commit.parent))
        if commit.merge_parent is not None:
            out.write(b"merge :%d\n" % (first + commit.merge_parent))
        changes = root_changes if i == 0 else commit.changes
        for path in sorted(changes, key=lambda p: changes[p] is not None):
            mark = changes[path]
            if mark is None:
                out.write(b"D %s\n" % quote(path))
            else:
                out.write(b"M %s :%d %s\n" % (mark[0], mark[1], quote(path)))
        out.write(b"\n")


def topic_commits(commits, merge):
    chain = []
    k = merge.merge_parent
    while commits[k].kind == "topic" and commits[k].group == merge.group:
        chain.append(k)
        k = commits[k].parent
    return reversed(chain)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source_repo")
    parser.add_argument("--commits", type=int, default=60000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    out = sys.stdout.buffer

    files = read_tree(args.source_repo)
    final_count = len(files)
    commits = plan_topology(rng, args.commits)
    gen = Generator(rng, files, out)
    removed_count = round(final_count * REMOVED_FRACTION)
    for _ in range(removed_count):
        files.append(gen.removed_file(final_count))
    gen.make_hot_ranks(len(files))
    events = plan_events(rng, commits, final_count, range(final_count, len(files)))

    out.write(b"feature done\n")
    topic_planned = {}
    for i, commit in enumerate(commits):
        if commit.kind == "topic":
            topic_planned.setdefault(commit.group, set()).update(
                files[f] for _, f in events.get(i, ()))
    concurrent_touched = {}
    for i in range(len(commits) - 1, 0, -1):
        commit = commits[i]
        if commit.kind == "merge":
            continue
        if commit.kind == "concurrent":
            avoid = topic_planned.get(commit.group, set())
        elif commit.kind == "topic":
            avoid = concurrent_touched.get(commit.group, set())
        else:
            avoid = set()
        touched = gen.undo_commit(commit, events.get(i, ()), avoid)
        if commit.kind == "concurrent":
            concurrent_touched.setdefault(commit.group, set()).update(touched)
    root = {f.path: gen.blob(f) for f in files if f.alive}
    write_commits(rng, out, commits, root, next(gen.marks) - 1)
    out.write(b"done\n")
    out.flush()

    plain = sum(1 for c in commits[1:] if c.kind != "merge")
    print(f"history_corpus: {len(commits)} commits ({len(commits) - 1 - plain} merges), "
          f"{gen.files_changed / plain:.2f} files changed per commit, {gen.edits} edits, "
          f"{gen.blobs} blobs ({gen.blob_bytes / 1048576:.0f} MiB), "
          f"{len(root)} files in the first commit, {final_count} in the last", file=sys.stderr)


if __name__ == "__main__":
    main()

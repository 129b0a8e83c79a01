/*
 * Builds the per-snapshot process table and walks it breadth first. The table must first be filled
 * by build_from_snapshot or build_from_entries, and collect_from_table then only reads by_pid and
 * children. Creation times prune parent links whose parent id has been reused by a newer process.
 */
#include "proclist/process_table.h"

#include <optional>
#include <unordered_set>
#include <utility>

namespace tandel::proclist {
namespace {

// The creation time of `pid` in the table; empty when the table does not list
// it or could not read it.
std::optional<std::uint64_t> creation_time_of(const ProcessTable& table, std::uint32_t pid) {
  auto found = table.by_pid.find(pid);
  if (found == table.by_pid.end()) return std::nullopt;
  return found->second.creation_time;
}

// A process that started before the holder of its parent id names an earlier
// process that had the id.
bool started_before(std::optional<std::uint64_t> child, std::optional<std::uint64_t> parent) {
  return child && parent && *child < *parent;
}

}  // namespace

bool ProcessTable::build_from_snapshot() {
  auto snapshot = platform::take_process_snapshot();
  if (!snapshot.ok()) return false;
  build_from_entries(std::move(snapshot).value());
  return true;
}

void ProcessTable::build_from_entries(std::vector<platform::ProcessSnapshotEntry> entries) {
  by_pid.reserve(entries.size());
  for (auto& entry : entries) {
    // Id 0 is kept out of both maps, so it is never listed as anyone's child.
    if (entry.pid == 0) continue;
    // try_emplace keeps the first entry for a repeated id, but children still gets each
    // occurrence.
    by_pid.try_emplace(entry.pid, ProcEntry{entry.pid, entry.parent_pid, std::move(entry.name),
                                            entry.creation_time});
    children[entry.parent_pid].push_back(entry.pid);
  }
}

void ProcessTable::clear() {
  by_pid.clear();
  children.clear();
}

std::vector<std::uint32_t> collect_from_table(const ProcessTable& table,
                                              std::span<const std::uint32_t> roots) {
  std::vector<std::uint32_t> result;
  result.reserve(128);
  std::unordered_set<std::uint32_t> seen;
  std::vector<std::uint32_t> queue;
  for (std::uint32_t root : roots) {
    // A root already seen, as an earlier root or inside an earlier walk, is neither listed again
    // nor walked.
    if (root == 0 || !seen.insert(root).second) continue;
    result.push_back(root);
    queue.clear();
    queue.reserve(128);
    queue.push_back(root);
    // Counts the root itself toward kMaxIdsPerRoot; in a chain 1, 2, 3 and so on, the walk stops
    // after id 4096.
    std::size_t listed = 1;
    for (std::size_t next = 0; next < queue.size() && listed < kMaxIdsPerRoot; ++next) {
      auto found = table.children.find(queue[next]);
      if (found == table.children.end()) continue;
      // Looked up once per parent; when it is unknown, started_before is false and every child
      // link stands.
      const std::optional<std::uint64_t> parent_time = creation_time_of(table, queue[next]);
      for (std::uint32_t child : found->second) {
        // A child left out by time is not marked seen, so a later root can still list and walk it.
        if (child == 0 || started_before(creation_time_of(table, child), parent_time)) continue;
        if (!seen.insert(child).second) continue;
        result.push_back(child);
        queue.push_back(child);
        if (++listed == kMaxIdsPerRoot) break;
      }
    }
  }
  return result;
}

}  // namespace tandel::proclist

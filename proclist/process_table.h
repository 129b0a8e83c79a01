// The process table of one system snapshot, and the breadth-first walk over it
// that picks the processes to report for a list of roots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/process_snapshot.h"

namespace tandel::proclist {

struct ProcEntry {
  std::uint32_t pid = 0;
  // As the snapshot reports it: the parent may have exited or its id been reused.
  std::uint32_t ppid = 0;
  // UTF-8; may be empty.
  std::string name;
  // In the snapshot's own units; empty when it could not be read.
  std::optional<std::uint64_t> creation_time;
};

struct ProcessTable {
  // One entry per id; when the snapshot lists an id twice, the first stays.
  std::unordered_map<std::uint32_t, ProcEntry> by_pid;
  // Parent id to the ids that name it as parent, in snapshot order (an id
  // listed twice by the snapshot is listed twice here).
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;

  // Fills an empty table from a new system snapshot; false when no snapshot
  // could be taken.
  bool build_from_snapshot();
  // Fills an empty table from snapshot entries in snapshot order; id 0 is skipped.
  void build_from_entries(std::vector<platform::ProcessSnapshotEntry> entries);
  void clear();
};

// Ids one root contributes at most, itself included.
inline constexpr std::size_t kMaxIdsPerRoot = 4096;

// The ids to report for `roots`, in report order: each root that is not 0 and
// not listed yet (known to the table or not), then its descendants breadth
// first, children in snapshot order, until the root has contributed
// kMaxIdsPerRoot ids. A process counts as a child of the process that holds
// its parent id only when it started no earlier than that process: Windows
// keeps a parent id after the parent has exited and gives the id to later
// processes. When either creation time is unknown the link stands. One seen
// set spans all roots, so no id is listed twice and parent cycles end the walk.
// Reads nothing but the table.
std::vector<std::uint32_t> collect_from_table(const ProcessTable& table,
                                              std::span<const std::uint32_t> roots);

}  // namespace tandel::proclist

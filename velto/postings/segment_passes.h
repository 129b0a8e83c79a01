// Merging spill segments in passes, so that the final merge reads a bounded
// number of them whatever the number of spills.
//
// Each pass merges groups of at most `fan_in` segments, in list order, into
// one new segment each (same layout: ascending keys, each key once, its ids
// ascending and distinct) and removes the inputs once the output is complete.
// A pass holds `fan_in` + 1 files open and `fan_in` + 1 buffers of
// `buffer_bytes`. Runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tandel::velto {

// Merges `segments` in passes until at most `fan_in` (at least 2) are left
// and returns the paths left, in merge order. New segments go into `dir`,
// numbered from `next_number` on (which is advanced). Errors are those of
// reading a segment or of writing one ("failed to create spill file: " +
// quoted path over the system's error, or the system's error).
tandel::Result<std::vector<std::string>> merge_in_passes(std::vector<std::string> segments,
                                                         const std::string& dir,
                                                         std::uint64_t& next_number,
                                                         std::size_t fan_in,
                                                         std::size_t buffer_bytes);

}  // namespace tandel::velto

// What decided an index's content beyond its commit, kept beside the index
// files as inputs.json, so that a later run reuses the index only for the
// same inputs: the path filter, each submodule with the commit indexed and
// whether it was checked out, and the objects that were absent and skipped
// (a partial clone's blobs, gitlinks' commits), in the main repository and
// in each submodule.
//
// inputs.json: {"version":1,"filter":F,"absent":[ID...],"submodules":[{"path":P,
// "commit":ID,"state":S,"absent":[ID...]}...]}, IDs as 40 lowercase
// hexadecimal digits, S one of "indexed", "not checked out", "failed".
// Readers of the index directory that know only its three index files are
// not concerned by it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tandel::velto {

inline constexpr const char kInputsFileName[] = "inputs.json";
inline constexpr std::uint32_t kInputsVersion = 1;

using RawObjectId = std::array<std::uint8_t, 20>;

enum class SubmoduleState : std::uint8_t {
  kIndexed,        // its build succeeded
  kNotCheckedOut,  // nothing of it was read
  kFailed,         // its build failed and it is left out of the count
};

struct SubmoduleInputs {
  std::string path;  // relative to the worktree, '/'-separated, UTF-8
  RawObjectId commit{};
  SubmoduleState state = SubmoduleState::kNotCheckedOut;
  std::vector<RawObjectId> absent;  // ascending, distinct

  friend bool operator==(const SubmoduleInputs&, const SubmoduleInputs&) = default;
};

struct BuildInputs {
  std::string filter;                       // the --filter value
  std::vector<RawObjectId> absent;          // of the main repository; ascending, distinct
  std::vector<SubmoduleInputs> submodules;  // in the order they were built

  friend bool operator==(const BuildInputs&, const BuildInputs&) = default;
};

// An id as 40 lowercase hexadecimal digits, and back; any other text gives
// nothing.
std::string object_id_hex(const RawObjectId& id);
std::optional<RawObjectId> object_id_from_hex(std::string_view hex);

// Sorts `ids` ascending and drops the repeats, as the record keeps them.
void sort_distinct(std::vector<RawObjectId>& ids);

// The JSON text of inputs.json (compact, no line end). Absent lists are
// written as they stand: sort_distinct them first.
std::string build_inputs_to_json(const BuildInputs& inputs);

// Reads inputs.json: one JSON object of this version with every key of the
// form above; other keys are ignored. Absent lists come back ascending and
// distinct whatever their order in the text. Anything else is
// kInvalidArgument saying what is wrong.
tandel::Result<BuildInputs> parse_build_inputs(std::string_view text);

}  // namespace tandel::velto

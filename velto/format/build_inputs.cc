/*
 * Converts build inputs (the filter, absent object ids and, per submodule, its path, commit, state
 * and absent ids) to and from compact JSON, and object ids to and from lowercase hex. Ordered JSON
 * keeps keys in the order they are set. Parsing is strict: a wrong version, a missing or mistyped
 * field, an unknown state name, malformed hex, a byte order mark or a NUL byte each fail with
 * kInvalidArgument. Absent lists are sorted and deduplicated as they are read.
 */
#include "velto/format/build_inputs.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

namespace tandel::velto {
namespace {

using Json = nlohmann::ordered_json;

// Shared by state_name's fallback and its kNotCheckedOut case, so both write the same text.
constexpr char kNotCheckedOut[] = "not checked out";

std::string_view state_name(SubmoduleState state) {
  switch (state) {
    case SubmoduleState::kIndexed:
      return "indexed";
    case SubmoduleState::kNotCheckedOut:
      return kNotCheckedOut;
    case SubmoduleState::kFailed:
      return "failed";
  }
  // Reached only for a value outside the three enumerators, which is then written as not checked
  // out.
  return kNotCheckedOut;
}

// Inverts state_name by trying each state, so names written and names accepted cannot drift apart.
std::optional<SubmoduleState> state_named(std::string_view name) {
  for (const SubmoduleState state :
       {SubmoduleState::kIndexed, SubmoduleState::kNotCheckedOut, SubmoduleState::kFailed}) {
    if (name == state_name(state)) return state;
  }
  return std::nullopt;
}

// Non-strings and malformed hex both give nullopt.
std::optional<RawObjectId> id_from_json(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return object_id_from_hex(value.get_ref<const std::string&>());
}

Json ids_to_json(const std::vector<RawObjectId>& ids) {
  Json out = Json::array();
  for (const RawObjectId& id : ids) out.push_back(object_id_hex(id));
  return out;
}

// Reads the "absent" key of `object`; one bad element rejects the whole list, and ids
// ["bb..","aa..","bb.."] come back as [aa.., bb..].
std::optional<std::vector<RawObjectId>> ids_from_json(const Json& object) {
  const auto it = object.find("absent");
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<RawObjectId> ids;
  ids.reserve(it->size());
  for (const Json& value : *it) {
    const auto id = id_from_json(value);
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  sort_distinct(ids);
  return ids;
}

// Points into `object`, valid only while it lives; null when the key is missing or not a string.
const std::string* string_at(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::string object_id_hex(const RawObjectId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * id.size());
  for (const std::uint8_t byte : id) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

// Needs exactly two lowercase hex digits per byte: the pair "ab" becomes 0xab, while "AB" or a
// wrong length gives nullopt rather than a partial id.
std::optional<RawObjectId> object_id_from_hex(std::string_view hex) {
  RawObjectId id;
  if (hex.size() != 2 * id.size()) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int high = digit(hex[2 * i]);
    const int low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return id;
}

// Duplicates must be adjacent for std::unique, hence the sort first.
void sort_distinct(std::vector<RawObjectId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

std::string build_inputs_to_json(const BuildInputs& inputs) {
  Json doc = Json::object();
  doc["version"] = kInputsVersion;
  doc["filter"] = inputs.filter;
  // Written in the order held; the parser sorts and deduplicates on read.
  doc["absent"] = ids_to_json(inputs.absent);
  Json submodules = Json::array();
  for (const SubmoduleInputs& submodule : inputs.submodules) {
    Json entry = Json::object();
    entry["path"] = submodule.path;
    entry["commit"] = object_id_hex(submodule.commit);
    entry["state"] = state_name(submodule.state);
    entry["absent"] = ids_to_json(submodule.absent);
    submodules.push_back(std::move(entry));
  }
  doc["submodules"] = std::move(submodules);
  // Paths are UTF-8 by the time they are recorded; should one not be, it is
  // written with replacement characters, and then matches no later run.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

tandel::Result<BuildInputs> parse_build_inputs(std::string_view text) {
  const auto invalid = [](std::string why) {
    return tandel::Error(tandel::ErrorCode::kInvalidArgument,
                         std::string("invalid ") + kInputsFileName + ": " + why);
  };
  // The parser would skip a byte order mark and stop at a NUL byte as if the
  // text ended there; this writer writes neither.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
    return invalid("a byte order mark or a NUL byte");
  }
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return invalid("not one JSON object");
  const auto version = doc.find("version");
  // Negative or fractional versions fail is_number_unsigned before the comparison.
  if (version == doc.end() || !version->is_number_unsigned() ||
      version->get<std::uint64_t>() != kInputsVersion) {
    return invalid("\"version\" is not " + std::to_string(kInputsVersion));
  }
  BuildInputs inputs;
  const std::string* filter = string_at(doc, "filter");
  if (filter == nullptr) return invalid("\"filter\" missing or not a string");
  inputs.filter = *filter;
  auto absent = ids_from_json(doc);
  if (!absent) return invalid("\"absent\" is not a list of object ids");
  inputs.absent = std::move(*absent);
  const auto submodules = doc.find("submodules");
  if (submodules == doc.end() || !submodules->is_array()) {
    return invalid("\"submodules\" missing or not a list");
  }
  for (const Json& entry : *submodules) {
    if (!entry.is_object()) return invalid("a submodule is not an object");
    SubmoduleInputs submodule;
    const std::string* path = string_at(entry, "path");
    const std::string* state = string_at(entry, "state");
    const auto commit_at = entry.find("commit");
    const auto commit = commit_at != entry.end() ? id_from_json(*commit_at) : std::nullopt;
    const auto state_value = state != nullptr ? state_named(*state) : std::nullopt;
    auto submodule_absent = ids_from_json(entry);
    // The four fields are checked together, so any one missing gives the same message.
    if (path == nullptr || !commit || !state_value || !submodule_absent) {
      return invalid("a submodule without a path, a commit, a state or its absent objects");
    }
    submodule.path = *path;
    submodule.commit = *commit;
    submodule.state = *state_value;
    submodule.absent = std::move(*submodule_absent);
    inputs.submodules.push_back(std::move(submodule));
  }
  return inputs;
}

}  // namespace tandel::velto

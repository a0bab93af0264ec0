#pragma once

// The child-process groups that a sidecar announces before use and completes afterwards. The
// control-pipe reader thread owns one registry per sidecar run and answers these requests itself;
// nothing else reads it. The groups end with the sidecar's Job in any case.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "ovisk/base/error.h"
#include "ovisk/base/json.h"

namespace ovisk::host {

struct ChildGroupRegistration {
  std::string kind;
  std::uint64_t pgid = 0;
};

struct ChildGroupRegistry {
  explicit ChildGroupRegistry(std::uint64_t generation) : generation(generation) {}
  std::uint64_t generation;
  std::map<std::uint64_t, ChildGroupRegistration> registrations;
  std::set<std::pair<std::uint64_t, std::uint64_t>> completed;  // (registration id, pgid)
};

// The reply to a "register-child-group" or "complete-child-group" request, or nullopt for any
// other message (the registry is then untouched).
std::optional<json::Value> handle_child_group_request(ChildGroupRegistry& registry,
                                                      const json::Value& message);

// (registration id, pgid), or the error text of the first check that fails.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> validate_child_group_request(
    std::uint64_t generation, const json::Value& message);

json::Value build_child_group_registered_reply(std::uint64_t generation,
                                               std::optional<std::uint64_t> registration_id,
                                               std::optional<std::string> error);
json::Value build_child_group_complete_reply(std::uint64_t generation,
                                             std::optional<std::uint64_t> registration_id,
                                             std::optional<std::string> error);

// True for a JSON integer written without sign, fraction or exponent.
bool is_unsigned_integer(const json::Value* v);

}  // namespace ovisk::host

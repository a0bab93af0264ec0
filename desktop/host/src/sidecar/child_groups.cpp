/*
 * Answers a sidecar's requests to register and complete child-process groups, using the per-run
 * registry. handle_child_group_request filters by message type, validates the generation,
 * registration id and pgid, then applies the register or complete step. It replies to every
 * recognized request, carrying an error text when a check refused. A repeat of the same
 * registration or completion succeeds without changing anything.
 */
#include "sidecar/child_groups.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "sidecar/control_message.h"

namespace ovisk::host {

namespace {

// A registration naming any other kind is refused with "unsupported child-group kind".
constexpr std::array<std::string_view, 7> kKinds = {
    "mcp", "bash", "renderer", "tolmex", "prerequisite", "prerequisite-probe", "desktop-diagnostics"};

json::Value build_reply(std::string type, std::uint64_t generation,
                        std::optional<std::uint64_t> registration_id,
                        std::optional<std::string> error) {
  std::vector<json::Value::Member> members;
  // The reply carries null when the request gave no unsigned id.
  members.emplace_back("registrationId", registration_id ? json::Value::unsigned_integer(*registration_id)
                                                         : json::Value::null());
  members.emplace_back("sidecarGeneration", json::Value::unsigned_integer(generation));
  if (error) members.emplace_back("error", json::Value::string(std::move(*error)));
  return control_message(std::move(type), std::move(members));
}

std::optional<std::string> register_group(ChildGroupRegistry& r, const json::Value& message,
                                          std::uint64_t id, std::uint64_t pgid) {
  const json::Value* kind = message.find("kind");
  if (!kind || !kind->is_string()) return "missing child-group kind";
  const std::string& k = kind->as_string();
  if (std::find(kKinds.begin(), kKinds.end(), k) == kKinds.end()) return "unsupported child-group kind";
  // Completion is looked up by the (id, pgid) pair, so a finished group cannot be registered again
  // under the same pair.
  if (r.completed.contains({id, pgid})) return "child group is already complete";
  if (auto it = r.registrations.find(id); it != r.registrations.end()) {
    // An identical repeat succeeds without change; the same id with another pgid or kind is
    // refused.
    if (it->second.pgid == pgid && it->second.kind == k) return std::nullopt;
    return "registration id was reused";
  }
  r.registrations.emplace(id, ChildGroupRegistration{k, pgid});
  return std::nullopt;
}

std::optional<std::string> complete_group(ChildGroupRegistry& r, std::uint64_t id, std::uint64_t pgid) {
  // Completing the same pair a second time succeeds, so a repeated request gets no error.
  if (r.completed.contains({id, pgid})) return std::nullopt;
  auto it = r.registrations.find(id);
  if (it == r.registrations.end()) return "child group is not registered";
  if (it->second.pgid != pgid) return "process group does not match registration";
  // The entry moves from registrations to completed, so the id is no longer in registrations while
  // the pair stays remembered.
  r.registrations.erase(it);
  r.completed.emplace(id, pgid);
  return std::nullopt;
}

}  // namespace

bool is_unsigned_integer(const json::Value* v) {
  return v && v->kind() == json::Value::Kind::kUnsigned;
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> validate_child_group_request(
    std::uint64_t generation, const json::Value& message) {
  const json::Value* gen = message.find("sidecarGeneration");
  // The generation must match exactly: a request stamped 3 reaching a registry at 4 is refused as
  // stale.
  if (!is_unsigned_integer(gen) || gen->as_unsigned() != generation) {
    return std::unexpected("stale sidecar generation");
  }
  const json::Value* id = message.find("registrationId");
  // Zero is refused, as is any value failing the unsigned check, such as -1 or 1.5.
  if (!is_unsigned_integer(id) || id->as_unsigned() == 0) return std::unexpected("invalid registration id");
  const json::Value* pgid = message.find("pgid");
  // The pgid must be at least 1 and fit a signed 64-bit integer, so 2^63 is refused.
  if (!is_unsigned_integer(pgid) || pgid->as_unsigned() == 0 ||
      pgid->as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected("invalid process group");
  }
  return std::pair{id->as_unsigned(), pgid->as_unsigned()};
}

json::Value build_child_group_registered_reply(std::uint64_t generation,
                                               std::optional<std::uint64_t> registration_id,
                                               std::optional<std::string> error) {
  return build_reply("child-group-registered", generation, registration_id, std::move(error));
}

json::Value build_child_group_complete_reply(std::uint64_t generation,
                                             std::optional<std::uint64_t> registration_id,
                                             std::optional<std::string> error) {
  return build_reply("child-group-complete", generation, registration_id, std::move(error));
}

std::optional<json::Value> handle_child_group_request(ChildGroupRegistry& registry,
                                                      const json::Value& message) {
  const json::Value* type = message.find("type");
  if (!type || !type->is_string()) return std::nullopt;
  const bool is_register = type->as_string() == "register-child-group";
  if (!is_register && type->as_string() != "complete-child-group") return std::nullopt;

  const json::Value* raw_id = message.find("registrationId");
  std::optional<std::uint64_t> echoed_id;
  // The id is echoed whenever it is unsigned, even when it is zero or the generation is stale.
  if (is_unsigned_integer(raw_id)) echoed_id = raw_id->as_unsigned();

  std::optional<std::string> error;
  // Validation runs first, so a stale or malformed request never changes the registry.
  if (auto valid = validate_child_group_request(registry.generation, message); !valid) {
    error = std::move(valid.error());
  } else if (is_register) {
    error = register_group(registry, message, valid->first, valid->second);
  } else {
    error = complete_group(registry, valid->first, valid->second);
  }
  // The reply type follows the request type, and the reply carries the registry's generation
  // rather than the request's.
  return is_register ? build_child_group_registered_reply(registry.generation, echoed_id, std::move(error))
                     : build_child_group_complete_reply(registry.generation, echoed_id, std::move(error));
}

}  // namespace ovisk::host

/*
 * Drives handle_child_group_request against a ChildGroupRegistry and compares the replies. The
 * first test gives each request a fresh registry of generation 7 and compares the whole encoded
 * reply text, which shows the order in which the checks run. The second test sends one sequence of
 * requests to a single registry and then inspects its registrations and completed sets. Each reply
 * is encoded through encode_control_json, so key order and number form are part of every
 * expectation.
 */
#include "sidecar/child_groups.h"

#include <gtest/gtest.h>

#include "sidecar/control_message.h"

namespace ovisk::host {
namespace {

// Dereferences the strict parse result without checking it, so it is only for literals that are
// valid JSON.
json::Value parse(std::string_view text) { return *json::parse_strict(text); }

// Encodes the reply so a case can compare all of it, key order included; "none" stands for no
// reply, which the handler gives for types it does not handle, such as "ready" or the differently
// cased "Register-child-group".
std::string reply_text(ChildGroupRegistry& registry, std::string_view message) {
  auto reply = handle_child_group_request(registry, parse(message));
  return reply ? *encode_control_json(*reply) : "none";
}

TEST(ChildGroupRegistryTest, ValidatesRequestsInOrder) {
  struct Case {
    const char* message;
    const char* reply;
  };
  // Worked order of checks: generation 6 and the float 7.0 are both stale, and the reply carries
  // the registry's 7. A complete request without a generation is stale too. Id 0 is invalid but
  // still echoed, while "12" and -3 are echoed as null. A pgid of 0, -4, 2.5 or 2^63 is invalid,
  // but 2^63-1 is accepted. A missing kind and the wrongly cased "Bash" give different errors.
  const Case cases[] = {
      // The generation is checked first, even when everything else is wrong too.
      {R"({"type":"register-child-group","registrationId":0,"sidecarGeneration":6,"pgid":-1})",
       R"({"error":"stale sidecar generation","registrationId":0,"sidecarGeneration":7,"type":"child-group-registered"})"},
      {R"({"type":"register-child-group","registrationId":1,"sidecarGeneration":7.0,"pgid":5,"kind":"bash"})",
       R"({"error":"stale sidecar generation","registrationId":1,"sidecarGeneration":7,"type":"child-group-registered"})"},
      {R"({"type":"complete-child-group","registrationId":1,"pgid":5})",
       R"({"error":"stale sidecar generation","registrationId":1,"sidecarGeneration":7,"type":"child-group-complete"})"},
      {R"({"type":"register-child-group","registrationId":0,"sidecarGeneration":7,"pgid":5,"kind":"bash"})",
       R"({"error":"invalid registration id","registrationId":0,"sidecarGeneration":7,"type":"child-group-registered"})"},
      {R"({"type":"register-child-group","registrationId":"12","sidecarGeneration":7,"pgid":5,"kind":"bash"})",
       R"({"error":"invalid registration id","registrationId":null,"sidecarGeneration":7,"type":"child-group-registered"})"},
      {R"({"type":"register-child-group","registrationId":-3,"sidecarGeneration":7,"pgid":5,"kind":"bash"})",
       R"({"error":"invalid registration id","registrationId":null,"sidecarGeneration":7,"type":"child-group-registered"})"},
      {R"({"type":"register-child-group","registrationId":2,"sidecarGeneration":7,"pgid":0,"kind":"bash"})",
       R"({"error":"invalid process group","registrationId":2,"sidecarGeneration":7,"type":"child-group-registered"})"},
      {R"({"type":"register-child-group","registrationId":2,"sidecarGeneration":7,"pgid":-4,"kind":"bash"})",
       R"({"error":"invalid process group","registrationId":2,"sidecarGeneration":7,"type":"child-group-registered"})"},
      {R"({"type":"register-child-group","registrationId":2,"sidecarGeneration":7,"pgid":2.5,"kind":"bash"})",
       R"({"error":"invalid process group","registrationId":2,"sidecarGeneration":7,"type":"child-group-registered"})"},
      {R"({"type":"register-child-group","registrationId":2,"sidecarGeneration":7,"pgid":9223372036854775808,"kind":"bash"})",
       R"({"error":"invalid process group","registrationId":2,"sidecarGeneration":7,"type":"child-group-registered"})"},
      {R"({"type":"register-child-group","registrationId":2,"sidecarGeneration":7,"pgid":5})",
       R"({"error":"missing child-group kind","registrationId":2,"sidecarGeneration":7,"type":"child-group-registered"})"},
      {R"({"type":"register-child-group","registrationId":2,"sidecarGeneration":7,"pgid":5,"kind":"Bash"})",
       R"({"error":"unsupported child-group kind","registrationId":2,"sidecarGeneration":7,"type":"child-group-registered"})"},
      {R"({"type":"register-child-group","registrationId":2,"sidecarGeneration":7,"pgid":9223372036854775807,"kind":"desktop-diagnostics"})",
       R"({"registrationId":2,"sidecarGeneration":7,"type":"child-group-registered"})"},
      {R"({"type":"ready","registrationId":2})", "none"},
      {R"({"type":"Register-child-group","registrationId":2})", "none"},
  };
  // A new registry for each case keeps every case from seeing a registration made by an earlier
  // one.
  for (const auto& c : cases) {
    ChildGroupRegistry registry(7);
    EXPECT_EQ(reply_text(registry, c.message), c.reply) << c.message;
  }
}

TEST(ChildGroupRegistryTest, FollowsEachRegistrationThroughItsCompletion) {
  // One registry, one sequence of requests, as a sidecar sends them.
  struct Step {
    const char* message;
    const char* error;  // nullptr: success
  };
  // Trace for id 3: registering pgid 40 as "mcp" succeeds, and an identical repeat also succeeds.
  // The same id with another kind or pgid is reuse. Completing with pgid 41, or completing the
  // unknown id 9, fails. Completing 40 succeeds, and so does the repeat. Registering 40 again is
  // refused as complete, yet pgid 50 as "renderer" is accepted. Its completion ignores the extra
  // "kind".
  const Step steps[] = {
      {R"({"type":"register-child-group","registrationId":3,"sidecarGeneration":7,"pgid":40,"kind":"mcp"})", nullptr},
      {R"({"type":"register-child-group","registrationId":3,"sidecarGeneration":7,"pgid":40,"kind":"mcp"})", nullptr},
      {R"({"type":"register-child-group","registrationId":3,"sidecarGeneration":7,"pgid":40,"kind":"bash"})",
       "registration id was reused"},
      {R"({"type":"register-child-group","registrationId":3,"sidecarGeneration":7,"pgid":41,"kind":"mcp"})",
       "registration id was reused"},
      {R"({"type":"complete-child-group","registrationId":3,"sidecarGeneration":7,"pgid":41})",
       "process group does not match registration"},
      {R"({"type":"complete-child-group","registrationId":9,"sidecarGeneration":7,"pgid":40})",
       "child group is not registered"},
      {R"({"type":"complete-child-group","registrationId":3,"sidecarGeneration":7,"pgid":40})", nullptr},
      {R"({"type":"complete-child-group","registrationId":3,"sidecarGeneration":7,"pgid":40})", nullptr},
      {R"({"type":"register-child-group","registrationId":3,"sidecarGeneration":7,"pgid":40,"kind":"mcp"})",
       "child group is already complete"},
      {R"({"type":"register-child-group","registrationId":3,"sidecarGeneration":7,"pgid":50,"kind":"renderer"})", nullptr},
      {R"({"type":"complete-child-group","registrationId":3,"sidecarGeneration":7,"pgid":50,"kind":"nonsense"})", nullptr},
  };
  // One registry serves every step, so each step's outcome depends on the state left by the steps
  // before it.
  ChildGroupRegistry registry(7);
  for (const auto& step : steps) {
    auto reply = handle_child_group_request(registry, parse(step.message));
    // Every step is a child-group request, so each must get a reply, error or not.
    ASSERT_TRUE(reply);
    const json::Value* error = reply->find("error");
    if (step.error) {
      ASSERT_TRUE(error) << step.message;
      EXPECT_EQ(error->as_string(), step.error) << step.message;
    } else {
      EXPECT_FALSE(error) << step.message << ": " << (error ? error->as_string() : "");
    }
    // Each reply echoes the request's registrationId as an equal JSON value, in error replies too.
    EXPECT_EQ(*reply->find("registrationId"), *parse(step.message).find("registrationId"));
  }
  // After the last step no live registration is left, and completed holds two entries, one for
  // pgid 40 and one for pgid 50 under id 3.
  EXPECT_TRUE(registry.registrations.empty());
  EXPECT_EQ(registry.completed.size(), 2u);
}

}  // namespace
}  // namespace ovisk::host

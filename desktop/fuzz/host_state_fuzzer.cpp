// "host-state.json": every file gets an answer; a file that is accepted writes back in a form that
// reads back equal and writes back byte for byte the same.

#include "fuzz_support.h"
#include "state/host_state.h"

using ovisk::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state = ovisk::host::parse_host_state(ovisk::fuzz::as_text(data, size));
  if (!state) {
    require(!state.error().message().empty(), "a refusal names its cause");
    return 0;
  }
  auto written = ovisk::host::format_host_state(*state);
  require(written.has_value(), "an accepted state can be written",
          written ? std::string() : written.error().chain());
  auto again = ovisk::host::parse_host_state(*written);
  require(again.has_value(), "the written state reads back",
          (again ? std::string() : again.error().chain()) + "\n" + *written);
  require(*again == *state, "the written state reads back equal", *written);
  auto rewritten = ovisk::host::format_host_state(*again);
  require(rewritten && *rewritten == *written, "the written form is stable", *written);
  return 0;
}

// A stand-in for the update helper in staging tests. Started as the helper is, with "--marker"
// and the marker's path; what it does comes from OVISK_STAND_IN_UPDATER_MODE:
//   acknowledge     writes "helper_ready" with its own identity, then waits up to 30 s for the
//                   host that staged the attempt to end (the default)
//   exit            exits at once with code 3
//   fail            writes "failed" with the error "stand-in helper refused the attempt", exits
//                   with code 1 five seconds later
//   fail-no-error   writes "failed" without an error
//   wrong-identity  writes "helper_ready" naming another process id
//   silent          never answers (sleeps 30 s)
#include <chrono>
#include <string>
#include <thread>

#include "ovisk/platform/environment.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"
#include "windows_update/process_identity.h"
#include "windows_update/update_attempt.h"

using namespace ovisk;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--marker") return 2;
  const auto marker = platform::path_from_utf8(argv[2]);
  const std::string mode = platform::get_env("OVISK_STAND_IN_UPDATER_MODE").value_or("acknowledge");
  if (mode == "exit") return 3;
  if (mode == "silent") {
    std::this_thread::sleep_for(30s);
    return 0;
  }
  auto record = windows_update::read_update_marker(marker);
  if (!record) return 4;
  if (mode == "fail" || mode == "fail-no-error") {
    record->phase = windows_update::UpdateAttemptPhase::kFailed;
    if (mode == "fail") record->error = "stand-in helper refused the attempt";
    if (!windows_update::write_update_marker(marker, *record)) return 5;
    // Lingers, so that the host reads the record before it sees the exit.
    std::this_thread::sleep_for(5s);
    return 1;
  }
  auto created = windows_update::current_process_creation_time();
  if (!created) return 6;
  record->phase = windows_update::UpdateAttemptPhase::kHelperReady;
  record->helper_pid = platform::current_process_id() + (mode == "wrong-identity" ? 1 : 0);
  record->helper_creation_time = *created;
  if (!windows_update::write_update_marker(marker, *record)) return 7;
  (void)windows_update::wait_for_helper_exit({record->source_host_pid, record->source_host_creation_time}, 30s);
  return 0;
}

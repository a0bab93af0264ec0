#include "windows_update/process_identity.h"

#include <gtest/gtest.h>

#include <chrono>

#include "child_process.h"
#include "ovisk/platform/system.h"

namespace ovisk::windows_update {
namespace {

using namespace std::chrono_literals;
using testing::SleeperChild;

// An id that names no process on either system (beyond Linux's pid_max, not a Windows id).
constexpr std::uint32_t kNoSuchPid = 0x7FFFFFF0;

std::uint64_t filetime_now() {
  auto since_1970 = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
      std::chrono::system_clock::now().time_since_epoch());
  return 116444736000000000u + static_cast<std::uint64_t>(since_1970.count());
}

std::uint64_t creation_time_of(std::uint32_t pid) {
  auto process = platform::OwnedProcessHandle::open(pid);
  EXPECT_TRUE(process) << process.error().chain();
  auto created = process->creation_time();
  EXPECT_TRUE(created) << created.error().chain();
  return *created;
}

TEST(ProcessIdentity, CreationTimeIsAFiletimeOfThisRun) {
  auto own = current_process_creation_time();
  ASSERT_TRUE(own) << own.error().chain();
  // The test started within the last hour, and the time is the same however it is read.
  constexpr std::uint64_t kSecond = 10000000;
  EXPECT_LE(*own, filetime_now() + 2 * kSecond);
  EXPECT_GE(*own, filetime_now() - 3600 * kSecond);
  EXPECT_EQ(*own, creation_time_of(platform::current_process_id()));
  EXPECT_TRUE(verify_process_identity({platform::current_process_id(), *own}));
}

TEST(ProcessIdentity, LiveProcessIsToldFromAnotherWithItsId) {
  SleeperChild child(60s);
  const std::uint64_t created = creation_time_of(child.pid());
  EXPECT_GE(created, *current_process_creation_time());

  auto handle = verify_process_identity({child.pid(), created});
  ASSERT_TRUE(handle) << handle.error().chain();
  EXPECT_EQ(handle->wait(0), false);
  EXPECT_TRUE(close_handle(std::move(*handle)));
  EXPECT_EQ(wait_for_helper_exit({child.pid(), created}, 100ms), false);

  // The same id with another creation time is another process.
  for (std::uint64_t other : {created + 1, created - 1}) {
    auto changed = verify_process_identity({child.pid(), other});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().chain(), "source Desktop Host process identity changed");
    auto gone = wait_for_helper_exit({child.pid(), other}, 60s);
    ASSERT_TRUE(gone) << gone.error().chain();
    EXPECT_TRUE(*gone);
  }
}

TEST(ProcessIdentity, ProcessThatEndsIsSeenToEnd) {
  SleeperChild child(300ms);
  const ProcessIdentity identity{child.pid(), creation_time_of(child.pid())};
  auto handle = verify_process_identity(identity);
  ASSERT_TRUE(handle) << handle.error().chain();

  auto ended = wait_for_helper_exit(identity, 60s);
  ASSERT_TRUE(ended) << ended.error().chain();
  EXPECT_TRUE(*ended);
  child.reap();

  // The handle keeps naming the process that ended, even once its id is free again.
  EXPECT_EQ(handle->wait(0), true);
  close_owned_handle(std::move(*handle));
  EXPECT_EQ(wait_for_helper_exit(identity, 60s), true);
  auto after = verify_process_identity(identity);
  if (after) {
    // Wine keeps an ended process openable by its id; it must at least show as ended.
    EXPECT_EQ(after->wait(0), true);
  } else {
    EXPECT_EQ(after.error().message(), "open source Desktop Host process");
  }
}

TEST(ProcessIdentity, IdOfNoProcess) {
  auto opened = verify_process_identity({kNoSuchPid, 1});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "open source Desktop Host process");
  EXPECT_EQ(opened.error().messages().size(), 2u);  // around the system's error
  EXPECT_EQ(wait_for_helper_exit({kNoSuchPid, 1}, 60s), true);
}

}  // namespace
}  // namespace ovisk::windows_update

#include "ovisk/platform/control_pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ovisk/platform/environment.h"
#include "ovisk/platform/system.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace ovisk::platform {
namespace {

std::string unique_base() { return "ovisk-test-" + std::to_string(current_process_id()) + "-" + new_uuid_v4(); }

TEST(ControlPipeTest, CarriesBytesBothWaysAndNamesTheClient) {
  auto listener = PipeListener::create(unique_base());
  ASSERT_TRUE(listener) << listener.error().chain();
  auto client = open_pipe(listener->name());
  ASSERT_TRUE(client) << client.error().chain();
  auto server = std::move(*listener).accept();
  ASSERT_TRUE(server) << server.error().chain();
  ASSERT_TRUE(server->set_nonblocking());

  auto pid = server->client_process_id();
  ASSERT_TRUE(pid) << pid.error().chain();
  EXPECT_EQ(*pid, current_process_id());

  const std::string hello = "hello";
  ASSERT_EQ(*client->write_some(hello), hello.size());
  auto reader = server->duplicate();
  ASSERT_TRUE(reader);
  char buf[16];
  std::size_t got = 0;
  while (got < hello.size()) {
    auto n = reader->read_nonblocking(std::span(buf + got, sizeof buf - got));
    ASSERT_TRUE(n) << n.error().chain();
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  EXPECT_EQ(std::string(buf, got), hello);
  ASSERT_EQ(*server->write_some(std::string_view("back")), 4u);
  got = 0;
  while (got < 4) got += *client->read_nonblocking(std::span(buf + got, 4 - got));
  EXPECT_EQ(std::string(buf, 4), "back");

  // A read that waits sees the end when the client goes away.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client->close();
  });
  auto end = reader->read_nonblocking(buf);
  closer.join();
  ASSERT_TRUE(end) << end.error().chain();
  EXPECT_EQ(*end, 0u);
  // Writing to a pipe whose client is gone is an error, not a signal.
  std::string big(1 << 16, 'x');
  Result<std::size_t> write = server->write_some(big);
  for (int i = 0; i < 4 && write; ++i) write = server->write_some(big);
  EXPECT_FALSE(write);
}

TEST(ControlPipeTest, AcceptedListenerTakesNoOtherClient) {
  auto listener = PipeListener::create(unique_base());
  ASSERT_TRUE(listener);
  const std::string name = listener->name();
  auto client = open_pipe(name);
  ASSERT_TRUE(client);
  auto server = std::move(*listener).accept();
  ASSERT_TRUE(server);
  EXPECT_FALSE(open_pipe(name));
}

TEST(ControlPipeTest, WindowsNameIsThePipePrefixAndTheBase) {
  EXPECT_EQ(windows_pipe_name("ovisk-desktop-12-3-abc"), R"(\\.\pipe\ovisk-desktop-12-3-abc)");
}

#ifndef _WIN32
TEST(ControlPipeTest, SocketLivesInAPrivateFolderThatFitsSunPath) {
  const std::string base = unique_base();
  const auto saved = get_env("XDG_RUNTIME_DIR");
  const std::string runtime = "/tmp/ovisk-" + new_uuid_v4().substr(0, 8);
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  const std::string long_dir = runtime + "/" + std::string(60, 'd');
  ASSERT_EQ(::mkdir(long_dir.c_str(), 0700), 0);

  struct Case {
    std::string runtime_dir;
    std::string expected_prefix;
  };
  for (const Case& c : {Case{runtime, runtime + "/"}, Case{long_dir, "/tmp/"}}) {
    set_env("XDG_RUNTIME_DIR", c.runtime_dir);
    auto listener = PipeListener::create(base);
    ASSERT_TRUE(listener) << listener.error().chain();
    const std::string name = listener->name();
    EXPECT_EQ(name, c.expected_prefix + base + "/control");
    EXPECT_LT(name.size(), 108u);
    struct stat st {};
    const std::string folder = name.substr(0, name.rfind('/'));
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second listener of the same name does not take over the folder.
    EXPECT_FALSE(PipeListener::create(base));
    auto client = open_pipe(name);
    ASSERT_TRUE(client);
    ASSERT_TRUE(std::move(*listener).accept());
    EXPECT_NE(::stat(folder.c_str(), &st), 0);  // removed once the client is taken
  }
  set_env("XDG_RUNTIME_DIR", saved);
  ::rmdir(long_dir.c_str());
  ::rmdir(runtime.c_str());
}
#endif

}  // namespace
}  // namespace ovisk::platform

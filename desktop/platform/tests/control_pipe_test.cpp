#include "ovisk/platform/control_pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ovisk/platform/environment.h"
#include "ovisk/platform/system.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>

#include <vector>

#include "ovisk/platform/win32/named_pipe.h"
#include "ovisk/platform/win32/wide.h"
#else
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

#ifdef _WIN32
// The current user's SID, from the process token.
std::vector<unsigned char> token_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  CloseHandle(token);
  return user;
}

TEST(ControlPipeTest, WindowsPipeGrantsOnlyTheCurrentUser) {
  auto listener = PipeListener::create(unique_base());
  ASSERT_TRUE(listener) << listener.error().chain();
  HANDLE client = CreateFileW(win32::widen(listener->name()).c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL,
                              0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);  // a missing DACL would grant everyone everything
  const auto user = token_user();
  ASSERT_FALSE(user.empty());
  PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  const auto* header = static_cast<const ACE_HEADER*>(ace);
  ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
  const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&allowed->SidStart), sid));
  LocalFree(descriptor);
  CloseHandle(client);
}

bool running_under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

struct PipeCreation {
  DWORD open_mode = 0;
  DWORD max_instances = 0;
  bool with_security = false;
};
PipeCreation last_creation;

HANDLE WINAPI record_creation(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances, DWORD out_buffer,
                              DWORD in_buffer, DWORD timeout, LPSECURITY_ATTRIBUTES security) {
  last_creation = {open_mode, max_instances, security && security->lpSecurityDescriptor};
  return CreateNamedPipeW(name, open_mode, pipe_mode, max_instances, out_buffer, in_buffer, timeout, security);
}

// Nobody can hold the pipe's name first, and nobody can add an instance to it afterwards.
TEST(ControlPipeTest, WindowsPipeIsTheOnlyInstanceOfItsName) {
  const std::string base = unique_base();
  const std::wstring name = win32::widen(windows_pipe_name(base));
  auto create_instance = [&] {
    return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096,
                            0, nullptr);
  };
  if (running_under_wine()) {
    // Wine lets a first instance join a pipe held by another: what is asked for is what counts.
    win32::create_named_pipe = &record_creation;
    auto listener = PipeListener::create(unique_base());
    win32::create_named_pipe = &CreateNamedPipeW;
    ASSERT_TRUE(listener) << listener.error().chain();
    EXPECT_EQ(last_creation.open_mode, static_cast<DWORD>(PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE));
    EXPECT_EQ(last_creation.max_instances, 1u);
    EXPECT_TRUE(last_creation.with_security);
  } else {
    SCOPED_TRACE("the name is held by another pipe");
    HANDLE squatter = create_instance();
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_FALSE(PipeListener::create(base));
    CloseHandle(squatter);
  }
  {
    SCOPED_TRACE("the listener holds the name");
    auto listener = PipeListener::create(base);
    ASSERT_TRUE(listener) << listener.error().chain();
    HANDLE second = create_instance();
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
  }
}
#endif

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

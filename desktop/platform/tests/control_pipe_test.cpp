/*
 * Tests the control pipe: PipeListener::create makes a named endpoint, open_pipe connects to it,
 * and accept consumes the listener to give the server end of one connection. The shared tests
 * cover bytes in both directions, the client's process id, the end of stream and write errors once
 * the client is gone. The Windows tests inspect the pipe's DACL and its single-instance creation.
 * The POSIX tests change XDG_RUNTIME_DIR, restoring it through RuntimeDirGuard, to check which
 * folder holds the socket, what makes a folder private, and that another uid cannot take the
 * connection.
 */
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
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "ovisk/platform/posix/runtime_folder.h"
#endif

namespace ovisk::platform {
namespace {

// Process id plus a fresh UUID keeps names apart between concurrent runs and between listeners in
// one test.
std::string unique_base() { return "ovisk-test-" + std::to_string(current_process_id()) + "-" + new_uuid_v4(); }

TEST(ControlPipeTest, CarriesBytesBothWaysAndNamesTheClient) {
  auto listener = PipeListener::create(unique_base());
  ASSERT_TRUE(listener) << listener.error().chain();
  auto client = open_pipe(listener->name());
  ASSERT_TRUE(client) << client.error().chain();
  // accept is called on an rvalue, so the listener is used up and becomes the server end.
  auto server = std::move(*listener).accept();
  ASSERT_TRUE(server) << server.error().chain();
  ASSERT_TRUE(server->set_nonblocking());

  auto pid = server->client_process_id();
  ASSERT_TRUE(pid) << pid.error().chain();
  // The client is this same process, so its reported id must equal ours.
  EXPECT_EQ(*pid, current_process_id());

  const std::string hello = "hello";
  ASSERT_EQ(*client->write_some(hello), hello.size());
  auto reader = server->duplicate();
  ASSERT_TRUE(reader);
  char buf[16];
  std::size_t got = 0;
  // A read may return fewer bytes than were written, so it loops; a zero count would mean the end
  // and fails the test instead of spinning.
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
  // Up to five 64 KiB writes in all, so buffered space cannot hide the closed peer; the loop stops
  // at the first failure.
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
  // Once accepted, the name takes no second client.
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
  // The first call only learns the needed size and fails by design; any failure of the second call
  // yields an empty result.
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
  // Exactly one ACE, an allow entry, and its SID must be the current user's.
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
  // Detects Wine by the export it adds to ntdll.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

struct PipeCreation {
  DWORD open_mode = 0;
  DWORD max_instances = 0;
  bool with_security = false;
};
// Filled by record_creation with what the listener asked for.
PipeCreation last_creation;

// Has CreateNamedPipeW's signature, records the arguments and forwards them unchanged.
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
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name exists, and a limit of one
    // instance blocks later ones.
    EXPECT_EQ(last_creation.open_mode, static_cast<DWORD>(PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE));
    EXPECT_EQ(last_creation.max_instances, 1u);
    EXPECT_TRUE(last_creation.with_security);
  } else {
    SCOPED_TRACE("the name is held by another pipe");
    // The squatter allows unlimited instances; the listener must refuse rather than join it.
    HANDLE squatter = create_instance();
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_FALSE(PipeListener::create(base));
    CloseHandle(squatter);
  }
  {
    SCOPED_TRACE("the listener holds the name");
    auto listener = PipeListener::create(base);
    ASSERT_TRUE(listener) << listener.error().chain();
    // While the listener holds the name, any further instance must be refused.
    HANDLE second = create_instance();
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
  }
}
#endif

#ifndef _WIN32
// The same fallback path open_user_runtime_folder builds for this uid.
std::string fallback_folder() { return "/tmp/ovisk-" + std::to_string(::geteuid()); }

// A folder under /tmp, removed with what it holds.
class ScratchFolder {
 public:
  // The result of mkdir is not checked, and removal passes an error_code so the destructor does
  // not throw.
  ScratchFolder() : path_("/tmp/ovisk-scratch-" + new_uuid_v4().substr(0, 8)) { ::mkdir(path_.c_str(), 0700); }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class RuntimeDirGuard {
 public:
  // Holds nullopt when the variable was unset, and hands that back to set_env on exit.
  RuntimeDirGuard() : saved_(get_env("XDG_RUNTIME_DIR")) {}
  ~RuntimeDirGuard() { set_env("XDG_RUNTIME_DIR", saved_); }

 private:
  std::optional<std::string> saved_;
};

TEST(ControlPipeTest, SocketLivesInAPrivateFolderThatFitsSunPath) {
  const std::string base = unique_base();
  RuntimeDirGuard restore;
  ScratchFolder runtime;
  // The 60-character name pushes the socket path past sun_path. For example,
  // /tmp/ovisk-scratch-xxxxxxxx (27) + 1 + 60 + 1 + a base of about 53 + "/control" (8) is about
  // 150 bytes, so the fallback folder must serve.
  const std::string long_dir = runtime.path() + "/" + std::string(60, 'd');
  ASSERT_EQ(::mkdir(long_dir.c_str(), 0700), 0);

  struct Case {
    std::string runtime_dir;
    std::string expected_prefix;
  };
  for (const Case& c : {Case{runtime.path(), runtime.path() + "/"}, Case{long_dir, fallback_folder() + "/"}}) {
    set_env("XDG_RUNTIME_DIR", c.runtime_dir);
    auto listener = PipeListener::create(base);
    ASSERT_TRUE(listener) << listener.error().chain();
    const std::string name = listener->name();
    EXPECT_EQ(name, c.expected_prefix + base + "/control");
    // 108 is the size of sun_path on Linux.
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
}

// Whoever else could write to the runtime folder could rename the pipe's folder and put a socket
// of theirs in its place: such a folder is passed over for the user's own.
TEST(ControlPipeTest, RuntimeFolderServesOnlyWhenItIsTheUsersAlone) {
  RuntimeDirGuard restore;
  ScratchFolder scratch;
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const std::string& dir)> make;  // the variable's value
    bool used;
  };
  // chmod after mkdir sets the exact mode regardless of the umask. A failure returns a message
  // string as the variable's value, which is not an absolute path, so the case falls back and a
  // case expecting use fails.
  auto folder = [](mode_t mode, uid_t owner = ::geteuid()) {
    return [mode, owner](const std::string& dir) -> std::optional<std::string> {
      if (::mkdir(dir.c_str(), 0700) != 0 || ::chmod(dir.c_str(), mode) != 0) return "mkdir failed";
      if (owner != ::geteuid() && ::chown(dir.c_str(), owner, static_cast<gid_t>(-1)) != 0) return "chown failed";
      return dir;
    };
  };
  const Case cases[] = {
      {"private", folder(0700), true},
      {"readable by others", folder(0755), true},
      {"writable by its group", folder(0770), false},
      {"writable by everyone", folder(0777), false},
      {"writable by everyone, sticky", folder(01777), false},
      {"a link to a private folder",
       [&](const std::string& dir) -> std::optional<std::string> {
         // Refused because the last component is a symlink, even though it points at a private
         // folder.
         const std::string target = dir + "-target";
         if (::mkdir(target.c_str(), 0700) != 0 || ::symlink(target.c_str(), dir.c_str()) != 0) return "link failed";
         return dir;
       },
       false},
      {"a file",
       [](const std::string& dir) -> std::optional<std::string> {
         const int fd = ::open(dir.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
         if (fd < 0) return "open failed";
         ::close(fd);
         return dir;
       },
       false},
      {"relative", [](const std::string&) -> std::optional<std::string> { return "run/user"; }, false},
      {"empty", [](const std::string&) -> std::optional<std::string> { return ""; }, false},
      {"unset", [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own run<n> folder, so no case reuses another's.
    const std::string dir = scratch.path() + "/run" + std::to_string(++n);
    set_env("XDG_RUNTIME_DIR", c.make(dir));
    auto listener = PipeListener::create(unique_base());
    ASSERT_TRUE(listener) << listener.error().chain();
    // rfind with position 0 returns 0 only when the name starts with the prefix.
    EXPECT_EQ(listener->name().rfind((c.used ? dir : fallback_folder()) + "/", 0), 0u) << listener->name();
  }
  if (root) {
    SCOPED_TRACE("owned by another user");
    const std::string dir = scratch.path() + "/other";
    // The folder is handed to another uid, which only root can do.
    set_env("XDG_RUNTIME_DIR", folder(0700, 65534)(dir));
    auto listener = PipeListener::create(unique_base());
    ASSERT_TRUE(listener) << listener.error().chain();
    EXPECT_EQ(listener->name().rfind(fallback_folder() + "/", 0), 0u) << listener->name();
  }
}

TEST(ControlPipeTest, PrivateFolderIsADirectoryOfTheUsersThatNobodyElseWrites) {
  ScratchFolder scratch;
  const std::string made = scratch.path() + "/made";
  auto created = open_private_folder(made, true);
  ASSERT_TRUE(created) << created.error().chain();
  EXPECT_EQ(created->path, made);
  struct stat st {};
  ASSERT_EQ(::fstat(created->fd.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing private folder is taken as it is.
  EXPECT_TRUE(open_private_folder(made, true));
  // Without create, a missing folder fails.
  EXPECT_FALSE(open_private_folder(scratch.path() + "/missing", false));

  const std::string shared = scratch.path() + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  auto refused = open_private_folder(shared, true);
  ASSERT_FALSE(refused);
  // The refusal carries exactly this message.
  EXPECT_EQ(refused.error().message(), shared + " is not a private folder of this user");
  const std::string link = scratch.path() + "/link";
  ASSERT_EQ(::symlink(made.c_str(), link.c_str()), 0);
  EXPECT_FALSE(open_private_folder(link, true));
  if (::geteuid() == 0) {
    const std::string other = scratch.path() + "/other";
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(open_private_folder(other, true));
  }
}

// What another user could do against a runtime folder open to them, played by a forked child
// that takes another uid: move the pipe's folder aside, put its own socket at the pipe's path and
// wait for the sidecar. The sidecar's connection still reaches the host.
TEST(ControlPipeTest, AnotherUserCannotTakeTheSidecarsConnection) {
  // Switching to another uid in the child requires root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kOther = 65534;
  RuntimeDirGuard restore;
  ScratchFolder scratch;
  // Mode 0755 lets the other uid reach the runtime folders inside the scratch folder.
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  // One folder anyone can write and one owned by the other uid; both must be passed over.
  const Case cases[] = {{"writable by everyone", 0777, 0}, {"owned by the other user", 0700, kOther}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string runtime = scratch.path() + "/" + (c.owner == 0 ? "open" : "theirs");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(runtime.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    set_env("XDG_RUNTIME_DIR", runtime);
    const std::string base = unique_base();
    auto listener = PipeListener::create(base);
    ASSERT_TRUE(listener) << listener.error().chain();
    const std::string name = listener->name();

    // Everything the child needs is made before the fork: it only makes system calls.
    const std::string expected_folder = runtime + "/" + base;  // where the folder would have been
    const std::string folder = name.substr(0, name.rfind('/'));
    const std::string moved = folder + ".moved";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(name.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
    // report carries bytes from child to parent and go from parent to child. The child reports
    // whether it bound, the parent connects and sends go, then the child tries accept and reports.
    int report[2], go[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char taken = 'n';
      // setgid comes first because after dropping to another uid it would no longer be permitted.
      if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(2);
      ::rename(folder.c_str(), moved.c_str());
      ::mkdir(folder.c_str(), 0777);
      // SOCK_NONBLOCK makes accept return at once when nothing is queued, rather than hang the
      // child.
      int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      const bool bound = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 4) == 0;
      char ready = bound ? 'b' : 'u';
      if (::write(report[1], &ready, 1) != 1) ::_exit(3);
      char byte;
      if (::read(go[0], &byte, 1) != 1) ::_exit(4);
      if (bound && ::accept(s, nullptr, nullptr) >= 0) taken = 'y';
      if (::write(report[1], &taken, 1) != 1) ::_exit(5);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    char bound = 0;
    ASSERT_EQ(::read(report[0], &bound, 1), 1);
    auto sidecar = open_pipe(name);  // queued in a backlog, the host's or the other user's
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    char taken = 0;
    ASSERT_EQ(::read(report[0], &taken, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(report[0]);
    ::close(go[1]);

    // The runtime folder is refused in both cases, so the name must not start with the folder it
    // would have used.
    EXPECT_NE(name.rfind(expected_folder, 0), 0u) << "the pipe's folder was made in " << runtime;
    EXPECT_EQ(bound, 'u') << "the other user put a socket at " << name;
    EXPECT_EQ(taken, 'n') << "the other user received the sidecar's connection";
    ASSERT_TRUE(sidecar) << sidecar.error().chain();
    // Accepting is checked only when the connection stayed with the host.
    if (taken == 'n') {
      auto accepted = std::move(*listener).accept();
      ASSERT_TRUE(accepted) << accepted.error().chain();
      // value_or(0) turns a failed lookup into a mismatch instead of an exception.
      EXPECT_EQ(accepted->client_process_id().value_or(0), current_process_id());
    }
  }
}
#endif

}  // namespace
}  // namespace ovisk::platform

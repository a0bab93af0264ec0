// A stand-in for the sidecar program, for tests and for running the host without the real one.
//
// It is driven by a JSON script whose path the variable OVISK_STAND_IN_SCRIPT names (the host
// passes its environment through). Without a script it behaves as a well-mannered sidecar:
// it connects, reports ready on the requested port and answers the host's requests.
//
// Script (every key optional):
//   {
//     "report": "path",        // a JSON report rewritten after every change: "pid", "args",
//                              // "cwd", "stdinIsNull", "handles", "children", "received"
//     "fallbackPort": 0,       // "$port" when the host asked for port 0
//     "probeHandles": [12],    // Windows: handle values to look up ("handles" gives their paths)
//     "answers": {"resume": {"type": "resumed"}, "shutdown": null, ...},
//                              // how "serve" answers a request type; null ignores it; an
//                              // array gives one answer per request, its last one repeated
//     "steps": [ {"do": "connect"}, {"do": "ready"}, {"do": "serve"} ]
//   }
// Steps:
//   connect                      open the pipe named by --control-pipe
//   ready                        send "ready" with $generation, $pid, protocolVersion 1, $port
//   send {"message": {...}}      send a message; the strings "$generation", "$pid", "$port",
//                                "$requestedPort", "$childPid" and "$childPgid" become numbers
//   frame {"payload": "text"}    send a frame with this payload text, as it stands
//   bytes {"hex": "0000"}        send raw bytes
//   flood {"bytes": 1048576, "count": 0}
//                                send frames of the unknown type "noise", each payload that many
//                                bytes long, "count" of them (0: until a write fails); the report's
//                                "flooding" is true from the first
//   await {"type": "t", "timeoutMs": 10000}
//                                wait for a host message of that type (exit 3 when none comes)
//   serve                        answer requests by "answers" until the pipe ends (exit 0);
//                                after answering "shutdown" exit 0
//   spawn_child {"connect": false}
//                                start a child process (this program) in a process group of its
//                                own; it sleeps until it is killed. With "connect" the child
//                                opens the control pipe instead of this process
//   spawn_tree {"shape": "group"}
//                                Linux: start a child (in this process's group) that starts a
//                                process which takes a process group of its own ("group"), a
//                                session of its own ("setsid") or forks away as a daemon (a new
//                                session, then a fork whose parent exits: "daemon"); the report's
//                                "children" lists the child and that last process
//   sleep {"ms": 100}            pause
//   exit {"code": 0}             end at once
//   hang                         sleep until killed
// The report's "received" lists every message the host sent.
//
// Loopback HTTP (script key "http"; without any script it is on with its defaults):
//   "http": {"health": 200, "holdOpen": false, "command": "check_update"}
// The "ready" step first binds 127.0.0.1 on the requested port (port 0: one the system chooses,
// which "$port" then names); a port in use is refused with "startup-failed" and the code
// "port_in_use". It answers "GET /health" with that status ("holdOpen": the connection is kept
// open), serves at "/" a page that calls the command through window.__OVISK__.invoke and posts
// the outcome to "/report", which the report lists under "pageCalls". With "commands" (a list) the
// page calls each in turn and reports each.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovisk/platform/control_pipe.h"
#include "ovisk/platform/environment.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include "ovisk/platform/win32/wide.h"
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace ovisk;

constexpr const char* kChildMode = "--stand-in-child";
constexpr auto kChildLifetime = std::chrono::minutes(5);  // a safety net for failed tests

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void sleep_ms(long long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// --- What the process was given ----------------------------------------------------------------

std::vector<std::string> program_args(int argc, char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 1; i < n; ++i) args.push_back(platform::win32::narrow(wide[i]));
  LocalFree(wide);
#else
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
#endif
  return args;
}

std::string current_dir() {
  std::error_code ec;
  return platform::path_text(fs::current_path(ec));
}

bool stdin_is_null() {
#ifdef _WIN32
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || GetFileType(in) != FILE_TYPE_CHAR) return false;
  if (GetConsoleMode(in, &mode)) return false;  // a console, not the null device
  char c;
  DWORD n = 1;
  return ReadFile(in, &c, 1, &n, nullptr) && n == 0;
#else
  struct stat in {}, null {};
  return fstat(0, &in) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
         in.st_rdev == null.st_rdev;
#endif
}

// Linux: every descriptor open at start with what it refers to. Windows: the paths of the handle
// values the script asks about (null when the value is no file handle here).
json open_handles(const json& probes) {
  json out = json::array();
#ifdef _WIN32
  for (const auto& p : probes) {
    auto value = p.get<std::uint64_t>();
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
    wchar_t buf[1024];
    DWORD n = GetFinalPathNameByHandleW(h, buf, 1024, FILE_NAME_NORMALIZED);
    out.push_back({{"handle", value},
                   {"path", n > 0 && n < 1024 ? json(platform::win32::narrow(std::wstring(buf, n))) : json()}});
  }
#else
  (void)probes;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return out;
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    out.push_back({{"fd", fd}, {"target", n > 0 ? std::string(target, n) : std::string()}});
  }
  closedir(dir);
#endif
  return out;
}

// --- Report ------------------------------------------------------------------------------------

class Report {
 public:
  explicit Report(std::optional<fs::path> path) : path_(std::move(path)) {
    data_ = {{"children", json::array()}, {"received", json::array()}};
  }
  void set(const std::string& key, json value) {
    std::lock_guard lock(lock_);
    data_[key] = std::move(value);
    save();
  }
  void push(const std::string& key, json value) {
    std::lock_guard lock(lock_);
    data_[key].push_back(std::move(value));
    save();
  }

 private:
  void save() {
    if (!path_) return;
    fs::path tmp = *path_;
    tmp += ".tmp";
    {
      auto f = platform::OutputFile::open(tmp, platform::OutputFile::Mode::kTruncate);
      if (!f || !f->write(data_.dump(2, ' ', false, json::error_handler_t::replace))) return;
    }
    (void)platform::replace_file(tmp, *path_);
  }
  std::mutex lock_;
  std::optional<fs::path> path_;
  json data_;
};

// --- The pipe ----------------------------------------------------------------------------------

class Pipe {
 public:
  Pipe(platform::PipeConnection pipe, Report& report) : pipe_(std::move(pipe)), report_(report) {
    reader_handle_.emplace(*pipe_.duplicate());
    std::thread([this] { read_loop(); }).detach();
  }

  void write(const std::string& bytes) {
    std::lock_guard lock(write_lock_);
    std::string_view rest = bytes;
    while (!rest.empty()) {
      auto n = pipe_.write_some(rest);
      if (!n) {
        std::fprintf(stderr, "stand-in: write failed: %s\n", n.error().chain().c_str());
        end_process(4);
      }
      if (*n == 0) {
        sleep_ms(1);
        continue;
      }
      rest.remove_prefix(*n);
    }
  }

  void send_frame(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    write(frame + payload);
  }

  // The next message from the host; nullopt at the deadline or once the pipe has ended.
  std::optional<json> next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(lock_);
    ready_.wait_until(lock, deadline, [&] { return !inbox_.empty() || ended_; });
    if (inbox_.empty()) return std::nullopt;
    json m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }
  bool ended() {
    std::lock_guard lock(lock_);
    return ended_ && inbox_.empty();
  }

 private:
  bool read_exact(std::string& buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
      auto n = reader_handle_->read_nonblocking(std::span(buf.data() + got, buf.size() - got));
      if (!n || *n == 0) return false;
      got += *n;
    }
    return true;
  }
  void read_loop() {
    while (true) {
      std::string header(4, '\0');
      if (!read_exact(header)) break;
      std::uint32_t n = 0;
      for (char c : header) n = (n << 8) | static_cast<unsigned char>(c);
      std::string payload(n, '\0');
      if (!read_exact(payload)) break;
      json message = json::parse(payload, nullptr, false);
      if (message.is_discarded()) break;
      report_.push("received", message);
      {
        std::lock_guard lock(lock_);
        inbox_.push_back(std::move(message));
      }
      ready_.notify_all();
    }
    {
      std::lock_guard lock(lock_);
      ended_ = true;
    }
    ready_.notify_all();
  }

  platform::PipeConnection pipe_;
  std::optional<platform::PipeConnection> reader_handle_;
  Report& report_;
  std::mutex write_lock_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<json> inbox_;
  bool ended_ = false;
};

// --- Children ----------------------------------------------------------------------------------

struct Child {
  std::uint64_t pid = 0;
  std::uint64_t pgid = 0;
};

// The child's arguments: the mode, then the pipe to open (or "-").
Child spawn_child(const std::string& pipe_to_open) {
  const std::string pipe_arg = pipe_to_open.empty() ? "-" : pipe_to_open;
#ifdef _WIN32
  std::wstring exe(32768, L'\0');
  exe.resize(GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
  std::wstring command_line = L"\"" + exe + L"\" " + platform::win32::widen(kChildMode) + L" \"" +
                              platform::win32::widen(pipe_arg) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
  if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                      &si, &pi)) {
    std::fprintf(stderr, "stand-in: cannot start a child (%lu)\n", GetLastError());
    end_process(5);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // A new process group is named by its first process.
  return {pi.dwProcessId, pi.dwProcessId};
#else
  pid_t pid = fork();
  if (pid < 0) end_process(5);
  if (pid == 0) {
    setpgid(0, 0);
    const char* args[] = {"ovisk-stand-in-child", kChildMode, pipe_arg.c_str(), nullptr};
    execv("/proc/self/exe", const_cast<char* const*>(args));
    _exit(127);
  }
  setpgid(pid, pid);
  return {static_cast<std::uint64_t>(pid), static_cast<std::uint64_t>(pid)};
#endif
}

// --- Process trees -----------------------------------------------------------------------------
// Processes that try to get away from the sidecar's tree. They run forked from this threaded
// program without exec, so they only make system calls that are safe there.

#ifndef _WIN32
[[noreturn]] void idle_until_killed() {
  alarm(300);  // a safety net for failed tests
  while (true) pause();
}

// The child's pid and the pid of the process that got away; nullopt for an unknown shape.
std::optional<std::pair<Child, Child>> spawn_tree(const std::string& shape) {
  if (shape != "group" && shape != "setsid" && shape != "daemon") return std::nullopt;
  int fds[2];
  if (pipe(fds) != 0) end_process(5);
  pid_t child = fork();
  if (child < 0) end_process(5);
  if (child == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      if (shape == "group") setpgid(0, 0);
      if (shape != "group") setsid();
      if (shape == "daemon") {
        const pid_t intermediate = getpid();
        if (fork() != 0) _exit(0);
        // Reported once it is an orphan, left to whoever reaps orphans here.
        while (getppid() == intermediate) {
          timespec pause_time{0, 1'000'000};
          nanosleep(&pause_time, nullptr);
        }
      }
      pid_t self = getpid();
      while (write(fds[1], &self, sizeof self) < 0 && errno == EINTR) {
      }
      idle_until_killed();
    }
    idle_until_killed();
  }
  close(fds[1]);
  pid_t last = 0;
  ssize_t n;
  do {
    n = read(fds[0], &last, sizeof last);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  if (n != sizeof last) end_process(5);
  return std::pair{Child{static_cast<std::uint64_t>(child), static_cast<std::uint64_t>(getpgid(child))},
                   Child{static_cast<std::uint64_t>(last), static_cast<std::uint64_t>(getpgid(last))}};
}
#endif

// --- Loopback HTTP ------------------------------------------------------------------------------

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) { closesocket(s); }
bool address_in_use() { return WSAGetLastError() == WSAEADDRINUSE; }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void close_socket(Socket s) { ::close(s); }
bool address_in_use() { return errno == EADDRINUSE; }
#endif

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

const char* kPageTemplate = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>ovisk runtime</title>
<style>body{font-family:sans-serif;background:#1a1a1a;color:#eee;padding:2em}</style></head>
<body><h1>ovisk runtime (stand-in sidecar)</h1><p id="status">Calling the host...</p>
<script>
(async () => {
  const command = "$COMMAND";
  const out = {command};
  try { out.value = await window.__OVISK__.invoke(command, {}); out.ok = true; }
  catch (e) { out.ok = false; out.error = String(e); }
  document.getElementById("status").textContent = command + ": " + (out.ok ? "answered" : out.error);
  await fetch("/report?result=" + encodeURIComponent(JSON.stringify(out)));
})();
</script></body></html>)HTML";

// --- Update commands in sequence ("http": {"commands": ["check_update", "download_update"]}) ---
// The page calls each command in turn, shows each answer on its own line and reports each one.
const char* kCommandsPageTemplate = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>ovisk runtime</title></head>
<body><h1>ovisk runtime (stand-in sidecar)</h1><pre id="status"></pre>
<script>
(async () => {
  for (const command of $COMMANDS) {
    const out = {command};
    try { out.value = await window.__OVISK__.invoke(command, {}); out.ok = true; }
    catch (e) { out.ok = false; out.error = String(e); }
    document.getElementById("status").textContent +=
        command + ": " + (out.ok ? JSON.stringify(out.value) : out.error) + "\n";
    await fetch("/report?result=" + encodeURIComponent(JSON.stringify(out)));
  }
})();
</script></body></html>)HTML";

class HttpService {
 public:
  HttpService(json config, Report& report) : config_(std::move(config)), report_(report) {}

  // Binds 127.0.0.1:port; the bound port, or 0 when the port is in use.
  std::uint16_t bind(std::uint16_t port) {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
#ifndef _WIN32
    // As servers do: connections of an earlier run in TIME_WAIT do not hold the port.
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (address_in_use()) return 0;
      std::fprintf(stderr, "stand-in: cannot bind port %u\n", static_cast<unsigned>(port));
      end_process(9);
    }
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener_, 16);
    return ntohs(addr.sin_port);
  }

  void start() {
    std::thread([this] {
      while (true) {
        Socket client = accept(listener_, nullptr, nullptr);
        if (client == kNoSocket) continue;
        std::thread([this, client] { answer(client); }).detach();
      }
    }).detach();
  }

 private:
  void send_all(Socket s, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      int n = send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  void answer(Socket client) {
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      int n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t start = request.find(' ') + 1;
    const std::string target = request.substr(start, request.find(' ', start) - start);
    const std::string path = target.substr(0, target.find('?'));
    if (path == "/health") {
      const int status = config_.value("health", 200);
      send_all(client, "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      if (config_.value("holdOpen", false)) {
        sleep_ms(30'000);
      }
    } else if (path == "/report") {
      const std::size_t at = target.find("result=");
      json result = json::parse(at == std::string::npos ? "null" : percent_decode(target.substr(at + 7)), nullptr, false);
      report_.push("pageCalls", result);
      send_all(client, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    } else if (path == "/") {
      std::string page = kPageTemplate;
      if (config_.contains("commands")) {
        page = kCommandsPageTemplate;
        page.replace(page.find("$COMMANDS"), 9, config_["commands"].dump());
      } else {
        page.replace(page.find("$COMMAND"), 8, config_.value("command", std::string("check_update")));
      }
      send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    } else {
      send_all(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    close_socket(client);
  }

  json config_;
  Report& report_;
  Socket listener_ = kNoSocket;
};

// --- Steps -------------------------------------------------------------------------------------

class StandIn {
 public:
  StandIn(std::map<std::string, std::string> options, json script, Report& report)
      : options_(std::move(options)), script_(std::move(script)), report_(report) {}

  void run() {
    json steps = json::array();
    for (const char* step : {"connect", "ready", "serve"}) steps.push_back({{"do", step}});
    steps = script_.value("steps", steps);
    for (const auto& step : steps) run_step(step);
    end_process(0);
  }

 private:
  std::uint64_t number_option(const std::string& name) const {
    auto it = options_.find(name);
    return it == options_.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
  }
  std::uint64_t port() const {
    if (bound_port_ != 0) return bound_port_;
    std::uint64_t requested = number_option("--requested-port");
    return requested != 0 ? requested : script_.value("fallbackPort", std::uint64_t{0});
  }

  json substitute(const json& v) const {
    if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      if (s == "$generation") return number_option("--sidecar-generation");
      if (s == "$pid") return platform::current_process_id();
      if (s == "$port") return port();
      if (s == "$requestedPort") return number_option("--requested-port");
      if (s == "$childPid") return last_child_.pid;
      if (s == "$childPgid") return last_child_.pgid;
      return v;
    }
    if (v.is_structured()) {
      json out = v;
      for (auto& [key, item] : out.items()) item = substitute(item);
      return out;
    }
    return v;
  }

  Pipe& pipe() {
    if (!pipe_) {
      std::fprintf(stderr, "stand-in: the script uses the pipe before \"connect\"\n");
      end_process(6);
    }
    return *pipe_;
  }

  void send(const json& message) { pipe().send_frame(substitute(message).dump()); }

  void run_step(const json& step) {
    const std::string what = step.value("do", "");
    if (what == "connect") {
      auto connection = platform::open_pipe(options_["--control-pipe"]);
      if (!connection) {
        std::fprintf(stderr, "stand-in: cannot open the pipe: %s\n", connection.error().chain().c_str());
        end_process(2);
      }
      pipe_.emplace(std::move(*connection), report_);
    } else if (what == "ready") {
      if (script_.contains("http") && !http_) {
        http_.emplace(script_["http"], report_);
        bound_port_ = http_->bind(static_cast<std::uint16_t>(number_option("--requested-port")));
        if (bound_port_ == 0) {
          send({{"type", "startup-failed"}, {"code", "port_in_use"},
                {"message", "port " + std::to_string(number_option("--requested-port")) + " is in use"}});
          end_process(0);
        }
        http_->start();
      }
      send({{"type", "ready"}, {"sidecarGeneration", "$generation"}, {"pid", "$pid"},
            {"protocolVersion", 1}, {"port", "$port"}});
    } else if (what == "send") {
      send(step.at("message"));
    } else if (what == "frame") {
      pipe().send_frame(step.at("payload").get<std::string>());
    } else if (what == "bytes") {
      const std::string hex = step.at("hex").get<std::string>();
      std::string bytes;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
      pipe().write(bytes);
    } else if (what == "flood") {
      const std::string head = R"({"type":"noise","pad":")";
      const std::size_t size = std::max<std::size_t>(step.value("bytes", 1024), head.size() + 2);
      const std::string payload = head + std::string(size - head.size() - 2, 'x') + "\"}";
      const std::uint64_t count = step.value("count", std::uint64_t{0});
      report_.set("flooding", true);
      for (std::uint64_t i = 0; count == 0 || i < count; ++i) pipe().send_frame(payload);
    } else if (what == "await") {
      const std::string type = step.at("type").get<std::string>();
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(step.value("timeoutMs", 10'000));
      while (true) {
        auto m = pipe().next(deadline);
        if (!m) end_process(3);
        if (m->value("type", "") == type) break;
      }
    } else if (what == "serve") {
      serve();
    } else if (what == "spawn_child") {
      last_child_ = spawn_child(step.value("connect", false) ? options_["--control-pipe"] : std::string());
      report_.push("children", {{"pid", last_child_.pid}, {"pgid", last_child_.pgid}});
    } else if (what == "spawn_tree") {
#ifndef _WIN32
      auto tree = spawn_tree(step.value("shape", ""));
      if (!tree) {
        std::fprintf(stderr, "stand-in: unknown tree shape\n");
        end_process(7);
      }
      for (const Child& c : {tree->first, tree->second}) report_.push("children", {{"pid", c.pid}, {"pgid", c.pgid}});
      last_child_ = tree->second;
#else
      std::fprintf(stderr, "stand-in: spawn_tree is for Linux\n");
      end_process(7);
#endif
    } else if (what == "sleep") {
      sleep_ms(step.value("ms", 0));
    } else if (what == "exit") {
      end_process(step.value("code", 0));
    } else if (what == "hang") {
      while (true) sleep_ms(1000);
    } else {
      std::fprintf(stderr, "stand-in: unknown step \"%s\"\n", what.c_str());
      end_process(7);
    }
  }

  // The answer to a request: the script's, else what a sidecar answers; identifiers echoed.
  std::optional<json> answer_for(const json& request) {
    const std::string type = request.value("type", "");
    json answer;
    const json answers = script_.value("answers", json::object());
    if (answers.contains(type)) {
      answer = answers[type];
      if (answer.is_array() && !answer.empty()) {
        const std::size_t n = answered_[type]++;
        answer = answer[std::min(n, answer.size() - 1)];
      }
      if (answer.is_null()) return std::nullopt;
    } else if (type == "prepare-close" || type == "close-status") {
      answer = {{"type", "close-state"}, {"activeWorkCount", 0}};
    } else if (type == "resume") {
      answer = {{"type", "resumed"}};
    } else if (type == "shutdown") {
      answer = {{"type", "stopped"}};
    } else if (type == "set-default-project") {
      answer = {{"type", "default-project-set"}};
    } else {
      return std::nullopt;
    }
    for (const char* key : {"pickerOperationId", "sourceGeneration", "sidecarGeneration", "path"}) {
      if (request.contains(key) && !answer.contains(key)) answer[key] = request[key];
    }
    return answer;
  }

  void serve() {
    while (true) {
      auto request = pipe().next(std::chrono::steady_clock::now() + std::chrono::hours(24));
      if (!request) {
        if (pipe().ended()) end_process(0);
        continue;
      }
      if (auto answer = answer_for(*request)) send(*answer);
      if (request->value("type", "") == "shutdown") end_process(0);
    }
  }

  std::map<std::string, std::string> options_;
  json script_;
  Report& report_;
  std::optional<Pipe> pipe_;
  std::optional<HttpService> http_;
  std::map<std::string, std::size_t> answered_;
  std::uint64_t bound_port_ = 0;
  Child last_child_;
};

}  // namespace

int main(int argc, char** argv) {
  json handles_at_start;
#ifndef _WIN32
  handles_at_start = open_handles(json());  // before this program opens anything itself
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::vector<std::string> args = program_args(argc, argv);
  if (!args.empty() && args[0] == kChildMode) {
    std::optional<platform::PipeConnection> held;
    if (args.size() > 1 && args[1] != "-") {
      auto connection = platform::open_pipe(args[1]);
      if (connection) held.emplace(std::move(*connection));
    }
    std::this_thread::sleep_for(kChildLifetime);
    return 0;
  }

  // Without a script: a well-mannered sidecar with its loopback HTTP service.
  json script = {{"http", json::object()}};
  if (auto path = platform::get_env("OVISK_STAND_IN_SCRIPT"); path && !path->empty()) {
    auto text = platform::read_file(platform::path_from_utf8(*path));
    if (!text) {
      std::fprintf(stderr, "stand-in: cannot read the script: %s\n", text.error().chain().c_str());
      return 8;
    }
    script = json::parse(*text, nullptr, false);
    if (!script.is_object()) {
      std::fprintf(stderr, "stand-in: the script is not a JSON object\n");
      return 8;
    }
  }

  std::map<std::string, std::string> options;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) options[args[i]] = args[i + 1];

  std::optional<fs::path> report_path;
  if (script.contains("report")) report_path = platform::path_from_utf8(script["report"].get<std::string>());
  Report report(report_path);
#ifdef _WIN32
  handles_at_start = open_handles(script.value("probeHandles", json::array()));
  report.set("commandLine", platform::win32::narrow(GetCommandLineW()));
#endif
  report.set("pid", platform::current_process_id());
  report.set("args", args);
  report.set("cwd", current_dir());
  report.set("stdinIsNull", stdin_is_null());
  report.set("handles", handles_at_start);

  std::printf("stand-in sidecar %u started\n", static_cast<unsigned>(platform::current_process_id()));
  std::fflush(stdout);
  std::fprintf(stderr, "stand-in sidecar %u standard error\n", static_cast<unsigned>(platform::current_process_id()));
  std::fflush(stderr);

  StandIn(std::move(options), std::move(script), report).run();
}

/*
 * Test helpers that run the GLib default main context by hand. wait_until polls a predicate with
 * non-blocking iterations and 2 ms sleeps, and run_script and wait_for_page build on it so script
 * callbacks and page loads are delivered on the calling thread. Watchdog is a thread that ends the
 * process with code 3 unless destroyed within its limit. HttpServer serves one request per
 * connection on its own thread, on a loopback port the kernel picks, until its destructor shuts
 * the listening socket.
 */
#include "ovisk/shell/testing/gui.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ovisk::shell::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is checked only after done() is false, so done() runs at least once even with a
  // zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Result<std::string> run_script(Window& window, const std::string& body, std::chrono::milliseconds limit) {
  // The result lives in a shared_ptr, so a callback that arrives after a timeout still writes into
  // live storage.
  auto result = std::make_shared<std::optional<Result<std::string>>>();
  window.run_script(body, [result](Result<std::string> r) { *result = std::move(r); });
  if (!wait_until([&] { return result->has_value(); }, limit)) return fail("script timed out");
  return std::move(**result);
}

bool wait_for_page(Window& window, const std::string& prefix, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        if (!window.url().starts_with(prefix)) return false;
        // Each poll is itself a nested wait of up to 5 s.
        auto state = run_script(window, "return document.readyState;", std::chrono::seconds(5));
        // Answers come back as JSON text, so the string arrives quoted.
        return state && *state == "\"complete\"";
      },
      limit);
}

Watchdog::Watchdog(std::chrono::seconds limit) {
  thread_ = std::thread([this, limit] {
    std::unique_lock lock(mutex_);
    // wait_for with a predicate ignores spurious wakeups and returns false only when the limit
    // passed with finished_ still false. _Exit skips destructors and atexit handlers, so a stuck
    // main loop cannot delay the exit.
    if (!done_.wait_for(lock, limit, [&] { return finished_; })) {
      std::fprintf(stderr, "test did not finish within %lld s\n", static_cast<long long>(limit.count()));
      std::_Exit(3);
    }
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  done_.notify_all();
  thread_.join();
}

HttpServer::HttpServer(std::map<std::string, std::string> pages, std::chrono::milliseconds slow_delay)
    : pages_(std::move(pages)), slow_delay_(slow_delay) {
  // addr is zeroed, so port 0 lets the kernel choose a free port, which getsockname reads back
  // below.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // shutdown makes the blocked accept4 fail, so serve returns and this join completes.
  thread_.join();
}

void HttpServer::serve() {
  for (;;) {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    // The 5 s receive timeout stops a client that never ends its headers from stalling every later
    // connection.
    timeval timeout{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string request;
    char buf[4096];
    // Reads only until the blank line that ends the headers or 64 KiB. Any request body is
    // ignored.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      ssize_t n = ::read(client, buf, sizeof(buf));
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string path;
    if (auto sp = request.find(' '); sp != std::string::npos) {
      // Takes the text between the first two spaces, then drops the query. For example, "GET
      // /slow/a?x=1 HTTP/1.1" gives "/slow/a", which is delayed and then looked up.
      path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      path = path.substr(0, path.find('?'));
    }
    if (path.starts_with("/slow")) std::this_thread::sleep_for(slow_delay_);
    auto page = pages_.find(path);
    std::string body = page == pages_.end() ? "not found" : page->second;
    // Content-Length plus Connection: close tell the client where the body ends. MSG_NOSIGNAL
    // stops a peer that has already gone from raising SIGPIPE.
    std::string response = std::string(page == pages_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(client);
  }
}

}  // namespace ovisk::shell::testing

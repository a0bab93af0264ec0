#pragma once

// Helpers for tests that drive real windows on the main loop: wait for a condition while the loop
// runs, run a script in a page and wait for its answer, and a loopback HTTP server for pages on
// other origins. Every wait has a time limit, so no test can hang.

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "ovisk/shell/app.h"

namespace ovisk::shell::testing {

// Iterates the main loop until `done()` or the time limit; true when `done()` held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs `body` as an async function in the window's page and waits for its JSON answer.
Result<std::string> run_script(Window& window, const std::string& body,
                               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Waits until the window's committed URL starts with `prefix` and the page has loaded.
bool wait_for_page(Window& window, const std::string& prefix,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

// Ends the process with a failure when the main loop does not finish the test in time.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit);
  ~Watchdog();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

// Serves fixed pages on 127.0.0.1 (any host name that resolves there reaches it too). Paths that
// begin with "/slow" are answered after `slow_delay`.
class HttpServer {
 public:
  explicit HttpServer(std::map<std::string, std::string> pages,  // path -> HTML
                      std::chrono::milliseconds slow_delay = std::chrono::seconds(2));
  ~HttpServer();
  std::uint16_t port() const { return port_; }

 private:
  void serve();
  std::map<std::string, std::string> pages_;
  std::chrono::milliseconds slow_delay_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace ovisk::shell::testing

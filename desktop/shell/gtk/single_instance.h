#pragma once

// One running instance per application identifier: a lock file taken with flock and a Unix socket
// beside it on which the first instance receives the arguments of later starts. (GtkApplication's
// own uniqueness needs a session bus and silently turns off without one.)

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ovisk/base/error.h"

namespace ovisk::shell {

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  // Takes the guard for `identifier`. Returns nullptr (and no error) when another instance holds it.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& identifier);
  ~SingleInstance();

  // Watches the socket on the main loop; `on_start` runs on the main thread for each later start.
  void listen(std::function<void(SecondStart)> on_start);

  // Hands this start's arguments and working directory to the running instance.
  static Result<void> forward(const std::string& identifier, const SecondStart& start);

 private:
  SingleInstance() = default;
  int lock_fd_ = -1;
  int socket_fd_ = -1;
  unsigned watch_ = 0;
  std::string socket_path_;
  std::function<void(SecondStart)> on_start_;
};

}  // namespace ovisk::shell

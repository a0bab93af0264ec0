#pragma once

// A loopback port that a test keeps occupied: a listener on 127.0.0.1 that every sidecar's bind
// is refused by. On Linux the holders of tests share the port (SO_REUSEPORT), so that suites that
// run at once may all hold it; a program that binds it alone still keeps them out.

#include <chrono>
#include <cstdint>
#include <memory>

namespace ovisk::testing {

class HeldPort {
 public:
  explicit HeldPort(std::uint16_t port);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  // False when another program holds the port alone.
  bool held() const { return held_; }

 private:
  std::intptr_t socket_ = -1;
  bool held_ = false;
};

// Holds the port, waiting up to `patience` for a holder that lets it go soon (a sidecar of a
// test); a holder that keeps it (the application) keeps it for the caller, which is as good.
std::unique_ptr<HeldPort> hold_port(std::uint16_t port, std::chrono::milliseconds patience);

// Whether the port can be bound now (nothing holds it).
bool port_is_free(std::uint16_t port);

}  // namespace ovisk::testing

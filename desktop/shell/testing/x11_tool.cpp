// ovisk-x11: a window on the current display, seen from outside.
//   ovisk-x11 screenshot FILE.png [TITLE [SECONDS]]  waits for the window TITLE, then saves the screen
//   ovisk-x11 close TITLE                              asks the window to close, as its close button does
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ovisk/shell/testing/x11.h"

int main(int argc, char** argv) {
  using namespace ovisk::shell::testing;
  X11Display x;
  if (!x.ok() || argc < 3) {
    std::fprintf(stderr, "usage: ovisk-x11 screenshot FILE.png [TITLE [SECONDS]] | close TITLE\n");
    return 2;
  }
  std::string command = argv[1];
  if (command == "screenshot") {
    if (argc >= 4) {
      int seconds = argc >= 5 ? std::atoi(argv[4]) : 20;
      if (!x.find_window(argv[3], std::chrono::seconds(seconds))) {
        std::fprintf(stderr, "no window titled %s\n", argv[3]);
        return 1;
      }
    }
    return x.screenshot(argv[2]) ? 0 : 1;
  }
  if (command == "close") {
    auto window = x.find_window(argv[2], std::chrono::seconds(5));
    if (!window) return 1;
    x.close(*window);
    return 0;
  }
  return 2;
}

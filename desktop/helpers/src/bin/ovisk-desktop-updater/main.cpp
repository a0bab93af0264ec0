// ovisk-desktop-updater: finishes an update after the host has exited. A GUI program on Windows
// that opens no window and prints nothing.

#include <string>
#include <vector>

#include "update_helper.h"

#ifdef _WIN32
#include "ovisk/platform/win32/wide.h"

// The arguments as Windows gives them; unpaired surrogates survive the conversion.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(ovisk::platform::win32::narrow(argv[i]));
  return ovisk::updater_helper::helper_main(args);
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ovisk::updater_helper::helper_main(args);
}
#endif

// Test fixture: another program that holds a file open for a while, as an indexer or a virus
// scanner does. Usage: ovisk-hold-file FILE MILLISECONDS READY
// Opens FILE for reading (Windows: shared for reading and writing, not for deletion), then
// creates the file READY, keeps FILE open for MILLISECONDS and exits with 0; 1 on a failure.

#include <chrono>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const auto hold = std::chrono::milliseconds(std::atol(argv[2]));
#ifdef _WIN32
  HANDLE held = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  HANDLE ready = CreateFileA(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(ready);
  std::this_thread::sleep_for(hold);
  CloseHandle(held);
#else
  int held = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (held < 0) return 1;
  int ready = ::open(argv[3], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (ready < 0) return 1;
  ::close(ready);
  std::this_thread::sleep_for(hold);
  ::close(held);
#endif
  return 0;
}

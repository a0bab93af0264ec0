#pragma once

// File names of the programs that the helper's tests start, all beside the test programs.

namespace ovisk::updater_helper {

#ifdef _WIN32
inline constexpr char kHelperName[] = "ovisk-desktop-updater.exe";
inline constexpr char kTestHostName[] = "ovisk_test_update_host.exe";
inline constexpr char kSleeperName[] = "ovisk_test_sleeper.exe";
// A real NSIS installer built by makensis (never named "setup.exe").
inline constexpr char kInstallerFixtureName[] = "ovisk-test-installer.exe";
#else
inline constexpr char kHelperName[] = "ovisk-desktop-updater";
inline constexpr char kTestHostName[] = "ovisk_test_update_host";
inline constexpr char kSleeperName[] = "ovisk_test_sleeper";
inline constexpr char kInstallerFixtureName[] = "ovisk_test_installer";
#endif

}  // namespace ovisk::updater_helper

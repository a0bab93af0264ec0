/*
 * Checks classify_archive_entry_name against a table of entry names with one expected kind each.
 * The table covers directories, names that leave the folder or name a device, safe names that are
 * not a single root installer, and names that merely start like a device name yet are accepted.
 */
#include "archive_names.h"

#include <gtest/gtest.h>

namespace ovisk::updater_helper {
namespace {

TEST(ArchiveEntryNames, AreJudgedAsTextAlone) {
  using enum ArchiveEntryKind;
  struct Case {
    const char* name;
    ArchiveEntryKind kind;
  };
  // The .exe match is case-sensitive and exact, so setup.EXE and names with a trailing dot or
  // space are safe but not installers, while com10, console and com still pass.
  const Case cases[] = {
      {"ovisk-desktop-setup.exe", kInstaller},
      {"setup.exe", kInstaller},
      {"a.b.exe", kInstaller},
      {"docs/", kDirectory},
      {"docs\\", kDirectory},
      {"../", kDirectory},  // directories are skipped, never created
      // Unsafe: outside the folder or a device.
      {"", kUnsafe},
      {"/setup.exe", kUnsafe},
      {"\\setup.exe", kUnsafe},
      {"../x.exe", kUnsafe},
      {"..\\x.exe", kUnsafe},
      {"a/../../x.exe", kUnsafe},
      {"..", kUnsafe},
      {"C:setup.exe", kUnsafe},
      {"C:\\setup.exe", kUnsafe},
      {"setup.exe:stream", kUnsafe},
      {"NUL.exe", kUnsafe},
      {"con.exe", kUnsafe},
      {"Aux", kUnsafe},
      {"com1.exe", kUnsafe},
      {"LPT9.exe", kUnsafe},
      {"COM\xC2\xB9.exe", kUnsafe},
      {"nul .exe", kUnsafe},
      {"CONOUT$.exe", kUnsafe},
      {"dir/prn.txt", kUnsafe},
      // Safe, but not one root installer.
      {"a/setup.exe", kNotInstaller},
      {"a\\setup.exe", kNotInstaller},
      {"./setup.exe", kNotInstaller},
      {"a//setup.exe", kNotInstaller},
      {"setup.EXE", kNotInstaller},
      {"setup.exe.", kNotInstaller},
      {"setup.exe ", kNotInstaller},
      {"readme.txt", kNotInstaller},
      {"setup", kNotInstaller},
      {".exe", kNotInstaller},
      {"com10.exe", kInstaller},
      {"console.exe", kInstaller},
      {"com.exe", kInstaller},
  };
  // Quotes the name in any failure message, so the empty name and the trailing-space names stay
  // visible.
  for (const Case& c : cases) {
    EXPECT_EQ(classify_archive_entry_name(c.name), c.kind) << '"' << c.name << '"';
  }
}

}  // namespace
}  // namespace ovisk::updater_helper

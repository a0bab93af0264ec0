// The update commands from the runtime's page in the real window: a test build of the host whose
// context names a local HTTPS feed, started under Xvfb with the stand-in sidecar; and the release
// build, which carries no test key or CA.
#include <gtest/gtest.h>
#include <signal.h>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "../spawned_child.h"
#include "../test_support.h"
#include "ovisk/platform/files.h"
#include "ovisk/shell/testing/x11.h"
#include "ovisk/testing/stand_in.h"
#include "sidecar/launch_env.h"
#include "state/labels.h"

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;
using testing::Child;

std::string file_bytes(const fs::path& path) {
  auto text = platform::read_file(path);
  return text ? *text : std::string();
}

// The local feed, started for a test and stopped after it.
class Feed {
 public:
  Feed(const fs::path& dir, const std::vector<std::string>& options) : dir_(dir) {
    std::string command = std::string(OVISK_PYTHON) + " " + OVISK_UPDATE_FEED_SCRIPT + " start " + dir.string() +
                          " --identity " + OVISK_UPDATE_IDENTITY_DIR + " --port " +
                          std::to_string(OVISK_UPDATE_TEST_FEED_PORT);
    for (const auto& o : options) command += " " + o;
    started_ = std::system(command.c_str()) == 0;
  }
  ~Feed() { (void)std::system((std::string(OVISK_PYTHON) + " " + OVISK_UPDATE_FEED_SCRIPT + " stop " + dir_.string()).c_str()); }
  bool started() const { return started_; }

 private:
  fs::path dir_;
  bool started_ = false;
};

// A profile of the tests' identity in `root` with a saved project and its own port (not 8766,
// which others may hold: the updated host starts the runtime again on the saved port), and the
// environment that runs the host there with the stand-in sidecar following `script`.
std::vector<std::string> host_profile(const fs::path& root, const nlohmann::json& script) {
  fs::create_directories(root / "home/.ovisk");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  fs::create_directories(root / "project");
  const fs::path state = root / "data" / OVISK_TEST_IDENTIFIER / "windows/host-state.json";
  fs::create_directories(state.parent_path());
  std::ofstream(state) << nlohmann::json{{"desktopInstallId", derive_install_id(OVISK_TEST_IDENTIFIER)},
                                         {"recentProject", (root / "project").string()},
                                         {"preferredLoopbackPort", testing::own_loopback_port()},
                                         {"preferredLoopbackPortSource", "deterministic"}}
                              .dump();
  ovisk::testing::write_script(root / "script.json", script);
  return {"HOME=" + (root / "home").string(), "XDG_DATA_HOME=" + (root / "data").string(),
          "XDG_RUNTIME_DIR=" + (root / "run").string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
          "NO_AT_BRIDGE=1", "OVISK_DESKTOP_SIDECAR=" + ovisk::testing::stand_in_sidecar_path().string(),
          "OVISK_STAND_IN_SCRIPT=" + (root / "script.json").string()};
}

TEST(UpdateGui, CheckThenDownloadFromTheRuntimesPageReachDownloaded) {
  testing::TempDir tmp;
  shell::testing::X11Display x;
  ASSERT_TRUE(x.ok()) << "no display";
  Feed feed(tmp / "feed", {});
  ASSERT_TRUE(feed.started());
  const fs::path report = tmp / "report.json";
  const std::vector<std::string> env =
      host_profile(tmp.path(), {{"report", report.string()},
                                {"http", {{"commands", {"check_update", "download_update"}}}}});
  Child host({OVISK_UPDATE_TEST_HOST}, env);
  ASSERT_TRUE(host.started());
  auto seen = ovisk::testing::wait_for_report(
      report, [](const nlohmann::json& r) { return r.contains("pageCalls") && r["pageCalls"].size() >= 2; }, 90s);
  ASSERT_TRUE(seen) << "the runtime's page did not make both calls: " << ovisk::testing::read_report(report).dump();
  const nlohmann::json calls = (*seen)["pageCalls"];
  const nlohmann::json expected_check = {{"available", true}, {"currentVersion", "0.18.0"}, {"latestVersion", "0.19.0"},
                                         {"notes", "Test notes"}, {"phase", "available"}};
  nlohmann::json expected_download = expected_check;
  expected_download["phase"] = "downloaded";
  EXPECT_EQ(calls[0], (nlohmann::json{{"command", "check_update"}, {"ok", true}, {"value", expected_check}}));
  EXPECT_EQ(calls[1], (nlohmann::json{{"command", "download_update"}, {"ok", true}, {"value", expected_download}}));
  auto window = x.find_window("ovisk", 10s);
  if (window) (void)x.screenshot((fs::path(OVISK_TEST_OUTPUT_DIR) / "update-commands.png").string());
}

// Every process whose program is `exe`: the hosts the update helper started and their Job keepers.
std::vector<pid_t> processes_running(const fs::path& exe) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "exe", link_ec) == exe) pids.push_back(std::stoi(name));
  }
  return pids;
}

// A new user's road through an update on Linux: a 0.18.0 host checks the local signed feed, which
// offers 0.18.1, downloads and installs it from the runtime's page. The helper runs the archive's
// installer (a script that checks its arguments and replaces the installed host with the 0.18.1
// build), starts the updated host, which confirms "complete"; the attempt's folder and the marker
// go, and the updated host starts the runtime from its bootstrap page with no recovery text.
TEST(UpdateGui, InstallReplacesTheHostWithTheOfferedReleaseAndTheUpdatedHostConfirms) {
  testing::TempDir tmp;
  shell::testing::X11Display x;
  ASSERT_TRUE(x.ok()) << "no display";

  // The installed application: the host and, in its resource folder, the helper with its manifest.
  const fs::path app = tmp / "app";
  const fs::path installed = app / "ovisk-desktop";
  const fs::path built_bin = fs::path(OVISK_RELEASE_HOST).parent_path() / "bin";
  fs::create_directories(app / "bin");
  fs::copy_file(OVISK_UPDATE_TEST_HOST, installed);
  for (const char* name : {"ovisk-desktop-updater", "ovisk-desktop-updater.manifest.json"}) {
    fs::copy_file(built_bin / name, app / "bin" / name);
  }
  // The release's archive: one installer at its root.
  const fs::path installer = tmp / "ovisk-update-installer.exe";
  std::ofstream(installer) << "#!/bin/sh\n"
                              "[ \"$#\" = 2 ] && [ \"$1\" = /P ] && [ \"$2\" = /UPDATE ] || exit 2\n"
                              "cp '" << OVISK_UPDATE_TEST_HOST_0181 << "' '" << installed.string() << ".new' &&\n"
                              "  chmod 755 '" << installed.string() << ".new' &&\n"
                              "  mv -f '" << installed.string() << ".new' '" << installed.string() << "'\n";
  const fs::path archive = tmp / "update.nsis.zip";
  ASSERT_EQ(std::system((std::string(OVISK_PYTHON) +
                         " -c 'import sys,zipfile; zipfile.ZipFile(sys.argv[1], \"w\").write(sys.argv[2], "
                         "\"ovisk-update-installer.exe\")' " + archive.string() + " " + installer.string())
                            .c_str()),
            0);
  Feed feed(tmp / "feed", {"--archive", archive.string(), "--newer-version", "0.18.1"});
  ASSERT_TRUE(feed.started());

  // Both runs follow one script: the 0.18.0 host's page checks, downloads and installs; the
  // updated host's page makes the same calls, and its check names the version that runs.
  const fs::path report = tmp / "report.json";
  const std::vector<std::string> env =
      host_profile(tmp.path(), {{"report", report.string()},
                                {"http", {{"commands", {"check_update", "download_update", "install_update"}}}}});
  const fs::path windows = tmp / "data" / OVISK_TEST_IDENTIFIER / "windows";
  struct EndHosts {
    fs::path exe;
    ~EndHosts() {
      for (pid_t pid : processes_running(exe)) ::kill(pid, SIGKILL);
    }
  } end_hosts{installed};
  Child host({installed.string()}, env);
  ASSERT_TRUE(host.started());

  auto first = ovisk::testing::wait_for_report(
      report, [](const nlohmann::json& r) { return r.contains("pageCalls") && r["pageCalls"].size() >= 2; }, 90s);
  ASSERT_TRUE(first) << ovisk::testing::read_report(report).dump();
  const nlohmann::json offered = {{"available", true}, {"currentVersion", "0.18.0"}, {"latestVersion", "0.18.1"},
                                  {"notes", "Test notes"}, {"phase", "available"}};
  nlohmann::json downloaded = offered;
  downloaded["phase"] = "downloaded";
  EXPECT_EQ((*first)["pageCalls"][0], (nlohmann::json{{"command", "check_update"}, {"ok", true}, {"value", offered}}));
  EXPECT_EQ((*first)["pageCalls"][1],
            (nlohmann::json{{"command", "download_update"}, {"ok", true}, {"value", downloaded}}));

  // The handoff ends the 0.18.0 host with exit code 0.
  EXPECT_EQ(host.wait(60s), 0);

  auto updated = ovisk::testing::wait_for_report(
      report,
      [](const nlohmann::json& r) {
        return r.contains("pageCalls") && !r["pageCalls"].empty() &&
               r["pageCalls"][0].value("value", nlohmann::json::object()).value("currentVersion", "") == "0.18.1";
      },
      120s);
  ASSERT_TRUE(updated) << "the updated host did not start the runtime: " << ovisk::testing::read_report(report).dump();
  const nlohmann::json current = {{"available", false}, {"currentVersion", "0.18.1"}, {"latestVersion", nullptr},
                                  {"notes", nullptr}, {"phase", "idle"}};
  EXPECT_EQ((*updated)["pageCalls"][0], (nlohmann::json{{"command", "check_update"}, {"ok", true}, {"value", current}}));
  EXPECT_EQ(file_bytes(installed), file_bytes(OVISK_UPDATE_TEST_HOST_0181));
  EXPECT_FALSE(fs::exists(installed.string() + ".new"));

  // The clean-up waits for the helper to end, then removes the attempt's folder and the marker.
  bool cleaned = false;
  for (int i = 0; i < 900 && !cleaned; ++i) {
    std::error_code ec;
    cleaned = !fs::exists(windows / "windows-update-attempt.json") && fs::is_empty(windows / "updates", ec);
    if (!cleaned) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(cleaned) << file_bytes(windows / "windows-update-attempt.json");
  auto window = x.find_window("ovisk", 10s);
  if (window) (void)x.screenshot((fs::path(OVISK_TEST_OUTPUT_DIR) / "update-installed.png").string());
}

TEST(UpdateGui, OnlyTheTestBuildCarriesTheTestKeyAndCertificate) {
  const std::string pub = file_bytes(fs::path(OVISK_UPDATE_IDENTITY_DIR) / "keys/update.pub");
  const std::string ca = file_bytes(fs::path(OVISK_UPDATE_IDENTITY_DIR) / "tls/test-ca.pem");
  ASSERT_FALSE(pub.empty());
  ASSERT_FALSE(ca.empty());
  // The key is configured as the Base64 of its file; the CA's PEM is kept as it is.
  std::string key(sodium_base64_encoded_len(pub.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(key.data(), key.size(), reinterpret_cast<const unsigned char*>(pub.data()), pub.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  key.pop_back();
  const std::string release = file_bytes(OVISK_RELEASE_HOST);
  const std::string test_build = file_bytes(OVISK_UPDATE_TEST_HOST);
  ASSERT_FALSE(release.empty());
  const std::string ca_body = ca.substr(ca.find('\n') + 1, 64);
  EXPECT_EQ(release.find(ca_body), std::string::npos);
  EXPECT_NE(test_build.find(ca_body), std::string::npos);
  EXPECT_EQ(release.find(key), std::string::npos);
  EXPECT_NE(test_build.find(key), std::string::npos);
  EXPECT_EQ(release.find("localhost:" + std::to_string(OVISK_UPDATE_TEST_FEED_PORT)), std::string::npos);
  EXPECT_NE(test_build.find("localhost:" + std::to_string(OVISK_UPDATE_TEST_FEED_PORT)), std::string::npos);
}

}  // namespace
}  // namespace ovisk::host

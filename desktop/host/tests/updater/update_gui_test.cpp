// The update commands from the runtime's page in the real window: a test build of the host whose
// context names a local HTTPS feed, started under Xvfb with the stand-in sidecar; and the release
// build, which carries no test key or CA.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "lib/labels.h"
#include "ovisk/platform/files.h"
#include "ovisk/shell/testing/x11.h"
#include "ovisk/testing/stand_in.h"
#include "sidecar/launch_env.h"
#include "../test_support.h"

extern char** environ;

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;

// A child process, killed when the test is done with it.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env = extra_env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('=') + 1);
      if (std::ranges::none_of(extra_env, [&](const std::string& x) { return x.starts_with(name); })) {
        env.emplace_back(entry);
      }
    }
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::string file_bytes(const fs::path& path) {
  auto text = platform::read_file(path);
  return text ? *text : std::string();
}

TEST(UpdateGui, CheckThenDownloadFromTheRuntimesPageReachDownloaded) {
  testing::TempDir tmp;
  shell::testing::X11Display x;
  ASSERT_TRUE(x.ok()) << "no display";
  const fs::path feed_dir = tmp.path() / "feed";
  const std::string port = std::to_string(OVISK_UPDATE_TEST_FEED_PORT);
  ASSERT_EQ(std::system((std::string(OVISK_PYTHON) + " " + OVISK_UPDATE_FEED_SCRIPT + " start " + feed_dir.string() +
                         " --identity " + OVISK_UPDATE_IDENTITY_DIR + " --port " + port)
                            .c_str()),
            0);
  struct StopFeed {
    std::string command;
    ~StopFeed() { (void)std::system(command.c_str()); }
  } stop{std::string(OVISK_PYTHON) + " " + OVISK_UPDATE_FEED_SCRIPT + " stop " + feed_dir.string()};

  fs::create_directories(tmp / "home/.ovisk");
  fs::create_directories(tmp / "run");
  fs::permissions(tmp / "run", fs::perms::owner_all);
  fs::create_directories(tmp / "project");
  const fs::path state = tmp / "data" / OVISK_TEST_IDENTIFIER / "windows/host-state.json";
  fs::create_directories(state.parent_path());
  std::ofstream(state) << nlohmann::json{{"desktopInstallId", derive_install_id(OVISK_TEST_IDENTIFIER)},
                                         {"recentProject", (tmp / "project").string()}}
                              .dump();
  const fs::path report = tmp / "report.json";
  ovisk::testing::write_script(tmp / "script.json",
                               {{"report", report.string()},
                                {"http", {{"commands", {"check_update", "download_update"}}}}});
  const std::vector<std::string> env = {
      "HOME=" + (tmp / "home").string(), "XDG_DATA_HOME=" + (tmp / "data").string(),
      "XDG_RUNTIME_DIR=" + (tmp / "run").string(), "XDG_CONFIG_HOME=" + (tmp / "config").string(),
      "NO_AT_BRIDGE=1", "OVISK_DESKTOP_SIDECAR=" + ovisk::testing::stand_in_sidecar_path().string(),
      "OVISK_STAND_IN_SCRIPT=" + (tmp / "script.json").string()};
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

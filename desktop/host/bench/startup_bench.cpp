// Start-up to the bootstrap page's load: the host beside a minimal WebKitGTK program that loads
// the same page. Each run is a fresh process, timed from its start to its exit at the page's load.
//   ovisk_startup_bench [RUNS]      runs both, prints the medians and their ratio (needs a display)
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "context/application_context.h"
#include "lib/startup.h"
#include "ovisk/base/url.h"
#include "ovisk/shell/assets.h"

extern char** environ;

namespace {

int run_host() {
  return ovisk::host::run([](ovisk::shell::App& app, ovisk::shell::RunEvent& event) {
    if (event.kind == ovisk::shell::RunEvent::Kind::kPageLoaded && event.url.starts_with("ovisk://localhost/index.html")) {
      app.quit_now();
    }
  });
}

int run_minimal() {
  auto page = ovisk::shell::serve_asset(ovisk::host::bootstrap_assets(),
                                        *ovisk::Url::parse("ovisk://localhost/index.html"));
  if (!page) return 1;
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED) gtk_main_quit();
                   }),
                   nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page->content.c_str(), "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

double time_run(const char* self, const char* mode) {
  auto start = std::chrono::steady_clock::now();
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "host") return run_host();
  if (mode == "minimal") return run_minimal();

  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  // A new user's folders, kept for all runs of the host.
  auto root = std::filesystem::temp_directory_path() / ("ovisk-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "home");
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  std::vector<double> host, minimal;
  for (int i = 0; i < runs; ++i) {
    double m = time_run(argv[0], "minimal");
    double h = time_run(argv[0], "host");
    if (m < 0 || h < 0) {
      std::fprintf(stderr, "run %d failed (minimal %.0f, host %.0f)\n", i, m, h);
      return 1;
    }
    minimal.push_back(m);
    host.push_back(h);
  }
  std::filesystem::remove_all(root);
  double hm = median(host), mm = median(minimal);
  std::printf("start-up to the bootstrap page's load, median of %d runs:\n", runs);
  std::printf("  ovisk-desktop          %8.1f ms\n", hm);
  std::printf("  minimal WebKitGTK      %8.1f ms\n", mm);
  std::printf("  ratio host / minimal   %8.2f\n", hm / mm);
  return 0;
}

// The update client's costs beside the tools people would use by hand:
//   SHA-256 of a 100 MB file: sha256_file_hex against sha256sum and against openssl dgst -sha256;
//   check + download + verify of a 100 MB signed archive from the loopback feed: UpdateClient
//   against curl (feed and archive) followed by minisign -V.
// Each comparison runs on the same file and the same feed; the end prints the medians and their
// ratios.
// Run: ovisk_update_bench [--benchmark_repetitions=N] (needs python3, openssl, minisign, curl).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "ovisk/platform/files.h"
#include "ovisk/platform/system.h"
#include "updater/update_client.h"
#include "windows_update/helper_verification.h"

namespace fs = std::filesystem;
using namespace ovisk;

namespace {

struct Feed {
  fs::path dir;
  nlohmann::json fixture;
  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(int(fixture["port"])) + path; }
};

Feed& feed() {
  static Feed f = [] {
    Feed out;
    out.dir = fs::temp_directory_path() / ("ovisk-update-bench-" + platform::new_uuid_v4());
    const std::string cmd = std::string("python3 ") + OVISK_UPDATE_FEED_SCRIPT + " start " + out.dir.string() +
                            " --archive-mib 100";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "cannot start the feed\n");
      std::exit(1);
    }
    out.fixture = nlohmann::json::parse(*platform::read_file(out.dir / "fixture.json"));
    return out;
  }();
  return f;
}

void stop_feed() {
  const std::string cmd = std::string("python3 ") + OVISK_UPDATE_FEED_SCRIPT + " stop " + feed().dir.string();
  (void)std::system(cmd.c_str());
  std::error_code ec;
  fs::remove_all(feed().dir, ec);
}

fs::path archive() { return feed().dir / "files" / "update.nsis.zip"; }

void run(const std::string& cmd, benchmark::State& state) {
  if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
}

void BM_Sha256_Ours(benchmark::State& state) {
  for (auto _ : state) {
    auto digest = windows_update::sha256_file_hex(archive());
    if (!digest) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(archive())));
}

void BM_Sha256_Sha256sum(benchmark::State& state) {
  const std::string cmd = "sha256sum " + archive().string() + " > /dev/null";
  for (auto _ : state) run(cmd, state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(archive())));
}

void BM_Sha256_OpensslDgst(benchmark::State& state) {
  const std::string cmd = "openssl dgst -sha256 " + archive().string() + " > /dev/null";
  for (auto _ : state) run(cmd, state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(archive())));
}

void BM_CheckDownloadVerify_Ours(benchmark::State& state) {
  const auto& f = feed();
  host::UpdaterSettings settings{{f.url("/feeds/newer.json")}, f.fixture["pubkey"], f.fixture["caPem"]};
  for (auto _ : state) {
    auto client = host::UpdateClient::create(settings, "0.18.0");
    auto found = client->check();
    if (!found || !*found) {
      state.SkipWithError("check failed");
      break;
    }
    auto bytes = client->download(**found);
    if (!bytes) state.SkipWithError(bytes.error().chain().c_str());
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_CheckDownloadVerify_CurlMinisign(benchmark::State& state) {
  const auto& f = feed();
  const fs::path out = f.dir / "curl-download.zip";
  const std::string ca = (f.dir / "tls" / "test-ca.pem").string();
  const std::string cmd = "curl -sSf --cacert " + ca + " -H 'Accept: application/json' " + f.url("/feeds/newer.json") +
                          " -o /dev/null && curl -sSf --cacert " + ca + " " + f.url("/update.nsis.zip") + " -o " +
                          out.string() + " && minisign -Vq -m " + out.string() + " -x " +
                          (f.dir / "keys" / "prehashed.minisig").string() + " -p " +
                          (f.dir / "keys" / "update.pub").string();
  for (auto _ : state) run(cmd, state);
}

BENCHMARK(BM_Sha256_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);
BENCHMARK(BM_Sha256_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);
BENCHMARK(BM_Sha256_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);
BENCHMARK(BM_CheckDownloadVerify_Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_CheckDownloadVerify_CurlMinisign)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

// Keeps the median of each benchmark for the ratios printed at the end.
class Collecting : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> medians;
};

void print_ratio(const Collecting& c, const std::string& ours, const std::string& theirs, const char* what) {
  auto a = c.medians.find(ours), b = c.medians.find(theirs);
  if (a == c.medians.end() || b == c.medians.end()) return;
  std::printf("%s: ours %.1f ms, theirs %.1f ms, ratio ours/theirs %.2f\n", what, a->second, b->second,
              a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)feed();
  Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter, "BM_Sha256_Ours", "BM_Sha256_Sha256sum", "SHA-256 of 100 MB (vs sha256sum)");
  print_ratio(reporter, "BM_Sha256_Ours", "BM_Sha256_OpensslDgst", "SHA-256 of 100 MB (vs openssl dgst -sha256)");
  print_ratio(reporter, "BM_CheckDownloadVerify_Ours", "BM_CheckDownloadVerify_CurlMinisign",
              "check + download + verify of 100 MB (vs curl + minisign -V)");
  stop_feed();
  benchmark::Shutdown();
  return 0;
}

// The update feed's release document: every body gets an answer, and an offered update has a
// SemVer version newer than the running one and an https download URL.

#include "fuzz_support.h"
#include "ovisk/base/url.h"
#include "updater/release_feed.h"

using ovisk::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ovisk::SemVer current = *ovisk::SemVer::parse("1.4.0-beta.2");
  const std::string_view body = ovisk::fuzz::as_text(data, size);
  // Both platform names, so documents with either entry are reached from the same seeds.
  for (std::string_view platform : {"linux-x86_64", "windows-x86_64"}) {
    auto found = ovisk::host::parse_release_feed(body, current, platform);
    if (!found || !*found) continue;
    const ovisk::host::UpdateRecord& record = **found;
    auto version = ovisk::SemVer::parse(record.version);
    require(version.has_value(), "an offered version is SemVer", record.version);
    require(*version > current, "an offered version is newer than the running one", record.version);
    auto url = ovisk::Url::parse(record.url);
    require(url.has_value() && url->scheme == "https", "an offered download is https", record.url);
  }
  return 0;
}

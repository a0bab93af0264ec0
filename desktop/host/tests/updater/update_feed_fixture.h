#pragma once

// The local HTTPS release feed that ctest starts for the updater tests (desktop/testing/
// update_feed): its ports, the CA only the tests trust and the configured public key.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "ovisk/platform/files.h"
#include "updater/update_client.h"

namespace ovisk::host::testing {

struct UpdateFeed {
  std::filesystem::path dir;
  std::uint16_t port = 0;
  std::uint16_t other_ca_port = 0;
  std::uint16_t other_host_port = 0;
  std::string ca_pem;
  std::string pubkey;
  std::string other_pubkey;
  std::string newer_version;

  std::string url(const std::string& path, std::uint16_t on = 0) const {
    return "https://localhost:" + std::to_string(on ? on : port) + path;
  }
  // Settings of a host whose feed is `path` on this server.
  UpdaterSettings settings(const std::string& path) const { return {{url(path)}, pubkey, ca_pem}; }
  std::string file(const std::string& rel) const {
    auto text = platform::read_file(dir / rel);
    return text ? *text : std::string();
  }
};

inline const UpdateFeed& update_feed() {
  static const UpdateFeed feed = [] {
    UpdateFeed f;
#ifdef _WIN32
    f.dir = std::filesystem::path("Z:" OVISK_UPDATE_FEED_DIR);  // Wine's drive of the build machine's root
#else
    f.dir = std::filesystem::path(OVISK_UPDATE_FEED_DIR);
#endif
    auto text = platform::read_file(f.dir / "fixture.json");
    if (!text) {
      ADD_FAILURE() << "the update feed is not running (ctest starts it): " << text.error().chain();
      return f;
    }
    auto j = nlohmann::json::parse(*text);
    f.port = j["port"];
    f.other_ca_port = j["otherCaPort"];
    f.other_host_port = j["otherHostPort"];
    f.ca_pem = j["caPem"];
    f.pubkey = j["pubkey"];
    f.other_pubkey = j["otherPubkey"];
    f.newer_version = j["newerVersion"];
    return f;
  }();
  return feed;
}

}  // namespace ovisk::host::testing

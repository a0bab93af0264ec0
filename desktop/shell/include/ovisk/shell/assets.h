#pragma once

// The built-in assets that the shell serves on its own origin, "ovisk://localhost/". Each asset is
// stored as a Brotli stream and decompressed when it is served.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ovisk/base/error.h"
#include "ovisk/base/url.h"

namespace ovisk::shell {

inline constexpr std::string_view kAssetScheme = "ovisk";
inline constexpr std::string_view kAssetHost = "localhost";

// The URL of an asset path ("index.html" or "/index.html") on the asset origin.
std::string asset_url(std::string_view path);
// True only for the exact asset origin: scheme "ovisk", host "localhost", no port.
bool is_asset_origin(const Url& url);

struct Asset {
  std::string_view path;  // below the asset folder, with a leading "/"
  std::span<const std::uint8_t> brotli;
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const Asset> entries) : entries_(entries) {}

  // The entry whose path equals `path` exactly, or nullptr.
  const Asset* find(std::string_view path) const;
  std::span<const Asset> entries() const { return entries_; }

 private:
  std::span<const Asset> entries_;
};

struct ServedAsset {
  std::string content;
  std::string_view mime_type;
};

// Looks up the path of a request on the asset origin (the query takes no part) and decompresses it.
// Errors: "asset not found: {path}", "corrupt asset: {path}".
Result<ServedAsset> serve_asset(const AssetTable& table, const Url& request);

Result<std::string> brotli_decompress(std::span<const std::uint8_t> stream);
std::string_view mime_type_for(std::string_view path);

}  // namespace ovisk::shell

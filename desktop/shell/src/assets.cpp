/*
 * Serves the built-in pages: asset_url and is_asset_origin define the origin, and serve_asset
 * checks a request against it, finds the exact path in the table, decompresses the stored Brotli
 * stream and picks a MIME type from the path's extension.
 */
#include "ovisk/shell/assets.h"

#include <brotli/decode.h>

#include <array>

namespace ovisk::shell {

std::string asset_url(std::string_view path) {
  std::string url = std::string(kAssetScheme) + "://" + std::string(kAssetHost);
  if (!path.starts_with('/')) url += '/';
  url += path;
  return url;
}

bool is_asset_origin(const Url& url) {
  // Any explicit port, even one equal to a default, puts a URL off the origin.
  return url.scheme == kAssetScheme && url.host == kAssetHost && !url.port;
}

const Asset* AssetTable::find(std::string_view path) const {
  for (const auto& a : entries_) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return fail("out of memory");
  std::string out;
  std::array<std::uint8_t, 16384> buffer;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  BrotliDecoderResult result;
  // Decodes in 16 KiB chunks for as long as the decoder asks for more output room.
  do {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // A truncated stream stops with NEEDS_MORE_INPUT, and bytes after the stream's end leave
  // available_in nonzero; both fail.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return fail("invalid Brotli stream");
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr std::array<Entry, 8> kTypes{{
      {".html", "text/html"},
      {".svg", "image/svg+xml"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain"},
  }};
  for (const auto& e : kTypes) {
    // The first suffix in table order wins, compared case-sensitively; unlisted extensions fall
    // through to application/octet-stream.
    if (path.ends_with(e.ext)) return e.type;
  }
  return "application/octet-stream";
}

Result<ServedAsset> serve_asset(const AssetTable& table, const Url& request) {
  // A request off the origin reads as not found, and any decoder error is reported as "corrupt
  // asset" with the path.
  if (!is_asset_origin(request)) return fail("asset not found: " + request.path);
  const Asset* asset = table.find(request.path);
  if (!asset) return fail("asset not found: " + request.path);
  auto content = brotli_decompress(asset->brotli);
  if (!content) return fail("corrupt asset: " + request.path);
  return ServedAsset{std::move(*content), mime_type_for(asset->path)};
}

}  // namespace ovisk::shell

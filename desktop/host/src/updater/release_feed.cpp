/*
 * Reads the update feed's JSON release document into an UpdateRecord. parse_release_feed parses
 * strictly, refuses repeated keys, and reads and compares the version first. Only for a newer
 * version does it pick the download object, either the platform's entry under `platforms` or the
 * document itself, and read `url` and `signature` from it. The helpers report missing or mistyped
 * fields with the shared "invalid update release document: " prefix.
 */
#include "updater/release_feed.h"

#include <set>

#include "ovisk/base/json.h"
#include "ovisk/base/url.h"

namespace ovisk::host {
namespace {

std::unexpected<Error> invalid(const std::string& why) {
  return fail("invalid update release document: " + why);
}

// A missing key and any non-string value, JSON null included, are both errors.
Result<std::string> required_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v) return invalid("missing `" + std::string(key) + "`");
  if (!v->is_string()) return invalid("`" + std::string(key) + "` is not a string");
  return v->as_string();
}

// An absent key and JSON null both give an empty optional; any other non-string value is an error.
Result<std::optional<std::string>> optional_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return invalid("`" + std::string(key) + "` is not a string");
  return std::optional<std::string>(v->as_string());
}

// `find` returns a single match, so repeated names are looked for among all members and refused
// rather than resolved. The views point into `object` and are used only while it lives.
bool has_duplicate_keys(const json::Value& object) {
  std::set<std::string_view> seen;
  for (const auto& member : object.members()) {
    if (!seen.insert(member.first).second) return true;
  }
  return false;
}

}  // namespace

std::string_view update_platform_name() {
#ifdef _WIN32
  return "windows-x86_64";
#else
  return "linux-x86_64";
#endif
}

Result<std::optional<UpdateRecord>> parse_release_feed(std::string_view body, const SemVer& current,
                                                       std::string_view platform) {
  auto doc = json::parse_strict(body, 16);
  if (!doc) return invalid(doc.error().message());
  if (!doc->is_object()) return invalid("not a JSON object");
  if (has_duplicate_keys(*doc)) return invalid("a key is given twice");

  UpdateRecord record;
  OVISK_TRY_ASSIGN(record.version, required_text(*doc, "version"));
  auto version = SemVer::parse(record.version);
  if (!version) return invalid(version.error().message());
  OVISK_TRY_ASSIGN(record.notes, optional_text(*doc, "notes"));
  OVISK_TRY_ASSIGN(record.pub_date, optional_text(*doc, "pub_date"));
  // notes and pub_date are checked before the comparison, so a mistyped optional field fails even
  // when nothing newer is offered. Version "1.2.0" against current 1.2.0 gives nullopt without
  // looking at `url`.
  if (!(*version > current)) return std::optional<UpdateRecord>();

  // Without `platforms`, or with `platforms` null, `url` and `signature` are read from the
  // top-level object.
  const json::Value* download = &*doc;
  if (const json::Value* platforms = doc->find("platforms"); platforms && !platforms->is_null()) {
    if (!platforms->is_object()) return invalid("`platforms` is not an object");
    if (has_duplicate_keys(*platforms)) return invalid("a platform is given twice");
    download = platforms->find(platform);
    if (!download) {
      // A missing platform gets its own message without the "invalid" prefix.
      return fail("the platform `" + std::string(platform) + "` was not found in the response `platforms` object");
    }
    if (!download->is_object()) return invalid("the platform `" + std::string(platform) + "` is not an object");
  }
  OVISK_TRY_ASSIGN(record.url, required_text(*download, "url"));
  OVISK_TRY_ASSIGN(record.signature, required_text(*download, "signature"));
  auto url = Url::parse(record.url);
  // Only the parse and the https scheme are checked here.
  if (!url || url->scheme != "https") return invalid("the download URL is not an https URL");
  return std::optional<UpdateRecord>(std::move(record));
}

}  // namespace ovisk::host

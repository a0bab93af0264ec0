#include "state/settings.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <set>
#include <unordered_map>

#include <yaml.h>

#include "ovisk/base/text.h"
#include "ovisk/platform/environment.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"
#include "state/config_dir.h"

namespace ovisk::host {
namespace {

// Thrown inside a reading when the part it checks is not valid; the reading then gives its
// defaults as a whole.
struct Invalid {};

constexpr std::string_view kLanguages[] = {"en", "zh", "es", "fr", "de", "ja", "pt"};
constexpr std::string_view kThemes[] = {"graphite", "midnight", "evergreen", "sepia", "ivory"};

// Collections nested deeper than this make the file invalid, skipped content included.
constexpr std::size_t kMaxNesting = 64;

// One node of a YAML document. Nodes live in one array and refer to each other by index, so an
// alias is one more reference to its anchor's node (never a copy) and nothing is freed
// recursively.
struct Node {
  enum class Kind : std::uint8_t { kNull, kScalar, kSequence, kMapping };
  Kind kind = Kind::kNull;
  bool written_null = false;       // kNull: a null form ("~", "null"...), not a value left empty
  std::string text;                // kScalar: the value as written
  std::vector<std::size_t> items;  // kSequence: entries; kMapping: key, value, key, value, ...
};

class Document {
 public:
  const Node& root() const { return nodes_[root_]; }
  const Node& at(std::size_t index) const { return nodes_[index]; }

  // The one document of the text: nullopt for none (empty, only comments); Invalid for a size
  // above the cap, text that is not UTF-8, a syntax error or more than one document.
  static std::optional<Document> load(std::string_view text);

 private:
  std::vector<Node> nodes_;
  std::size_t root_ = 0;
};

class YamlParser {
 public:
  explicit YamlParser(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;
  ~YamlParser() { yaml_parser_delete(&parser_); }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
};

class YamlEvent {
 public:
  YamlEvent() = default;
  YamlEvent(const YamlEvent&) = delete;
  YamlEvent& operator=(const YamlEvent&) = delete;
  ~YamlEvent() {
    if (filled_) yaml_event_delete(&event_);
  }
  // The parser's next event; Invalid on a syntax error.
  const yaml_event_t& next(YamlParser& parser) {
    if (!yaml_parser_parse(parser.get(), &event_)) throw Invalid{};
    filled_ = true;
    return event_;
  }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

Node scalar_node(const yaml_event_t& event) {
  const auto& s = event.data.scalar;
  std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
  Node node;
  if (s.style == YAML_PLAIN_SCALAR_STYLE) {
    // A node with no content at all (also after a tag) is null; of the written forms only the
    // plain, untagged ones are. A quoted "null" is text.
    if (value.empty()) return node;
    if (!s.tag && (value == "~" || value == "null" || value == "Null" || value == "NULL")) {
      node.written_null = true;
      return node;
    }
  }
  node.kind = Node::Kind::kScalar;
  node.text = value;
  return node;
}

std::optional<Document> Document::load(std::string_view text) {
  if (text.size() > kSettingsFileMaxBytes || !is_valid_utf8(text)) throw Invalid{};
  YamlParser parser(text);
  Document doc;
  std::optional<std::size_t> root;
  std::vector<std::size_t> open;  // the collections being read, innermost last
  std::unordered_map<std::string, std::size_t> anchors;
  int documents = 0;

  auto attach = [&](std::size_t index) {
    if (open.empty()) {
      root = index;
    } else {
      doc.nodes_[open.back()].items.push_back(index);
    }
  };
  // Appends a node; an anchor names it from here on (also for its own content, as in `&a [*a]`).
  auto add = [&](Node node, const yaml_char_t* anchor) {
    doc.nodes_.push_back(std::move(node));
    std::size_t index = doc.nodes_.size() - 1;
    if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = index;
    attach(index);
    return index;
  };

  for (bool done = false; !done;) {
    YamlEvent holder;
    const yaml_event_t& event = holder.next(parser);
    switch (event.type) {
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) throw Invalid{};
        break;
      case YAML_SCALAR_EVENT:
        add(scalar_node(event), event.data.scalar.anchor);
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        Node node;
        node.kind = event.type == YAML_SEQUENCE_START_EVENT ? Node::Kind::kSequence : Node::Kind::kMapping;
        const yaml_char_t* anchor = event.type == YAML_SEQUENCE_START_EVENT
                                        ? event.data.sequence_start.anchor
                                        : event.data.mapping_start.anchor;
        open.push_back(add(std::move(node), anchor));
        if (open.size() > kMaxNesting) throw Invalid{};
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        open.pop_back();
        break;
      case YAML_ALIAS_EVENT: {
        auto it = anchors.find(reinterpret_cast<const char*>(event.data.alias.anchor));
        if (it == anchors.end()) throw Invalid{};
        attach(it->second);
        break;
      }
      default:
        break;
    }
  }
  if (!root) return std::nullopt;
  doc.root_ = *root;
  return doc;
}

// Walks a mapping's entries: keys must be scalars; a known key given twice is invalid; unknown
// keys are skipped. Calls `on_known(key, value)` for each known key.
template <class F>
void read_mapping(const Document& doc, const Node& map, std::initializer_list<std::string_view> known,
                  F on_known) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
    const Node& key = doc.at(map.items[i]);
    if (key.kind != Node::Kind::kScalar && key.kind != Node::Kind::kNull) throw Invalid{};
    const std::string& name = key.text;  // empty for a null key
    if (std::find(known.begin(), known.end(), name) == known.end()) continue;
    if (!seen.insert(name).second) throw Invalid{};
    on_known(name, doc.at(map.items[i + 1]));
  }
}

// What a reading has taken out of the document so far. Each entry is counted before its text is
// copied, so an alias named many times never costs more than the bounds.
class Taken {
 public:
  // Counts one entry of `bytes` bytes of text; Invalid past either bound.
  void entry(std::size_t bytes) {
    if (entries_ == kSettingsReadingMaxEntries || bytes > kSettingsReadingMaxBytes - bytes_) throw Invalid{};
    ++entries_;
    bytes_ += bytes;
  }

 private:
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
};

// A text value: any scalar as written; empty and the plain null forms count as absent.
std::optional<std::string> read_text(const Node& v, Taken& taken) {
  if (v.kind == Node::Kind::kNull) return std::nullopt;
  if (v.kind != Node::Kind::kScalar) throw Invalid{};
  if (v.text.empty()) return std::nullopt;
  taken.entry(v.text.size());
  return v.text;
}

// A section: absent when null or empty; a mapping otherwise; anything else is invalid.
bool section_present(const Node& v) {
  if (v.kind == Node::Kind::kNull) return false;
  if (v.kind == Node::Kind::kScalar && v.text.empty()) return false;
  if (v.kind != Node::Kind::kMapping) throw Invalid{};
  return true;
}

// A key followed by nothing at all, as opposed to a written null form.
bool is_left_empty(const Node& v) { return v.kind == Node::Kind::kNull && !v.written_null; }

std::optional<DesktopSettings> parse_settings(std::string_view text) {
  auto doc = Document::load(text);
  if (!doc) return std::nullopt;
  if (doc->root().kind != Node::Kind::kMapping) throw Invalid{};
  DesktopSettings settings;
  Taken taken;
  read_mapping(*doc, doc->root(), {"ui", "appearance"}, [&](const std::string& key, const Node& v) {
    if (!section_present(v)) return;
    if (key == "ui") {
      DesktopUiSettings ui;
      read_mapping(*doc, v, {"language"}, [&](const std::string&, const Node& x) { ui.language = read_text(x, taken); });
      settings.ui = ui;
    } else {
      DesktopAppearanceSettings appearance;
      read_mapping(*doc, v, {"theme"}, [&](const std::string&, const Node& x) { appearance.theme = read_text(x, taken); });
      settings.appearance = appearance;
    }
  });
  return settings;
}

DesktopPathSettings parse_path_settings(std::string_view text) {
  auto doc = Document::load(text);
  if (!doc) return {};
  if (doc->root().kind != Node::Kind::kMapping) throw Invalid{};
  DesktopPathSettings out;
  Taken taken;
  read_mapping(*doc, doc->root(), {"desktop"}, [&](const std::string&, const Node& desktop) {
    if (is_left_empty(desktop)) return;  // "desktop:" with nothing
    if (desktop.kind != Node::Kind::kMapping) throw Invalid{};
    read_mapping(*doc, desktop, {"toolPaths", "searchPaths"}, [&](const std::string& key, const Node& v) {
      if (is_left_empty(v)) return;
      if (key == "toolPaths") {
        if (v.kind != Node::Kind::kMapping) throw Invalid{};
        for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
          const Node& tool = doc->at(v.items[i]);
          const Node& path = doc->at(v.items[i + 1]);
          if (tool.kind != Node::Kind::kScalar || path.kind != Node::Kind::kScalar) throw Invalid{};
          taken.entry(tool.text.size() + path.text.size());
          // A tool named twice keeps its later entry.
          out.tool_paths[tool.text] = platform::path_from_utf8(path.text);
        }
      } else {
        if (v.kind != Node::Kind::kSequence) throw Invalid{};
        for (std::size_t index : v.items) {
          const Node& entry = doc->at(index);
          if (entry.kind != Node::Kind::kScalar) throw Invalid{};
          taken.entry(entry.text.size());
          out.search_paths.push_back(platform::path_from_utf8(entry.text));
        }
      }
    });
  });
  return out;
}

std::optional<std::string> read_settings_text(const fs::path& config_dir) {
  auto text = platform::read_regular_file(config_dir / kSettingsFileName, kSettingsFileMaxBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<DesktopSettings> parse_desktop_settings(std::string_view text) {
  try {
    return parse_settings(text);
  } catch (const Invalid&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

DesktopPathSettings parse_desktop_path_settings(std::string_view text) {
  try {
    return parse_path_settings(text);
  } catch (const Invalid&) {
    return {};
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<DesktopSettings> read_desktop_settings(const HostPaths& paths) {
  auto dir = resolve_desktop_config_dir(paths);
  if (!dir) return std::nullopt;
  auto text = read_settings_text(*dir);
  if (!text) return std::nullopt;
  return parse_desktop_settings(*text);
}

DesktopPathSettings read_desktop_path_settings_in(const fs::path& config_dir) {
  auto text = read_settings_text(config_dir);
  if (!text) return {};
  return parse_desktop_path_settings(*text);
}

Result<DesktopPathSettings> read_desktop_path_settings(const HostPaths& paths) {
  OVISK_TRY_ASSIGN(fs::path dir, resolve_desktop_config_dir(paths));
  return read_desktop_path_settings_in(dir);
}

std::optional<std::string> normalize_language_code(std::string_view text) {
  std::string_view t = trim_white_space(text);
  t = t.substr(0, t.find(':'));
  t = t.substr(0, t.find_first_of("-.@_"));
  if (t.empty()) return std::nullopt;
  std::string code = ascii_lower(t);
  if (std::find(std::begin(kLanguages), std::end(kLanguages), code) == std::end(kLanguages)) {
    return std::nullopt;
  }
  return code;
}

std::string resolve_ui_language(const HostPaths& paths) {
  if (auto settings = read_desktop_settings(paths); settings && settings->ui && settings->ui->language) {
    if (auto code = normalize_language_code(*settings->ui->language)) return *code;
  }
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = platform::get_env(name);
    if (!value || !is_valid_utf8(*value)) continue;
    if (auto code = normalize_language_code(*value)) return *code;
  }
  if (auto locale = platform::user_default_locale_name()) {
    if (auto code = normalize_language_code(*locale)) return *code;
  }
  return "en";
}

std::string resolve_theme(const HostPaths& paths) {
  auto settings = read_desktop_settings(paths);
  if (settings && settings->appearance && settings->appearance->theme) {
    std::string_view theme = trim_white_space(*settings->appearance->theme);
    if (std::find(std::begin(kThemes), std::end(kThemes), theme) != std::end(kThemes)) {
      return std::string(theme);
    }
  }
  return std::string(kDefaultTheme);
}

}  // namespace ovisk::host

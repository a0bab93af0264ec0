#include "commands/secret_reveal.h"

#include <array>
#include <atomic>
#include <utility>

#include "state/labels.h"

namespace ovisk::host {

namespace {

// The label goes between the prefix and the suffix.
struct MessageTemplate {
  std::string_view language;
  std::string_view prefix;
  std::string_view suffix;
};

constexpr MessageTemplate kEnglish{"en", "Show the value of ", "?"};
constexpr std::array<MessageTemplate, 6> kTemplates{{
    {"zh", "显示 ", " 的值？"},
    {"es", "¿Mostrar el valor de ", "?"},
    {"fr", "Afficher la valeur de ", " ?"},
    {"de", "Den Wert von ", " anzeigen?"},
    {"ja", "", " の値を表示しますか？"},
    {"pt", "Mostrar o valor de ", "?"},
}};

}  // namespace

std::string secret_reveal_message(std::string_view language, std::string_view field_label) {
  MessageTemplate chosen = kEnglish;
  for (const auto& t : kTemplates) {
    if (t.language == language) chosen = t;
  }
  std::string message(chosen.prefix);
  message += field_label;
  message += chosen.suffix;
  return message;
}

bool show_secret_reveal_dialog(const HostAppRef& app, std::string_view language, std::string_view field_label) {
  // No custom buttons: the platform's own OK (answer 0) and Cancel.
  DialogRequest dialog{std::string(label(language, "reveal_secret")), secret_reveal_message(language, field_label), {}};
  return app->ask(std::move(dialog)) == 0u;
}

Result<bool> confirm_secret_reveal(const HostAppRef& app, const std::string& kind,
                                   const std::string& id, const std::string& field_label) {
  auto state = app->state();
  // A NUL would end the label where the dialog platform reads it: the user would consent to a
  // field other than the one named.
  if (kind.size() > kMaxSecretKindBytes || id.size() > kMaxSecretIdBytes || field_label.empty() ||
      field_label.size() > kMaxSecretFieldLabelBytes || field_label.find('\0') != std::string::npos) {
    return fail("secret field description is invalid");
  }
  // One confirmation on the screen at a time; a call that meets it reveals nothing.
  bool open = false;
  if (!state->secret_reveal_open.compare_exchange_strong(open, true)) return fail(kSecretRevealActive);
  struct Closed {
    std::atomic<bool>& open;
    ~Closed() { open.store(false); }
  } closed{state->secret_reveal_open};
  // The command already runs on the command lane: it waits for the user here, holding no lock.
  return show_secret_reveal_dialog(app, state->language, field_label);
}

}  // namespace ovisk::host

/*
 * Records the window, top-level window and process a dictation starts in, and later decides
 * whether the focus or another window still counts as that target. Windows are compared by id
 * first, then by top-level window. Where the desktop reports no top-level window (0), the window
 * stands for itself; the capture and the live checks share this fallback, so they must change
 * together. The rest is table lookup, from keyboard layouts to language codes and from window
 * classes to how a program copies and pastes. Input is lower-cased before the comparison, so table
 * entries must be written in lower case.
 */
#include "dictation/typing/typing_target.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kelo::dictation {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF, which bytes of non-ASCII text are where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// substr cuts the length to what is there, so a text shorter than the prefix just compares
// unequal, while an empty prefix matches every text.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// XKB layout names (mostly country codes) to the language a layout of that name types.
struct LayoutLanguage {
  std::string_view layout;
  std::string_view language;
};
constexpr std::array<LayoutLanguage, 20> kLayouts{{
    {"cn", "zh"}, {"tw", "zh"},    {"de", "de"}, {"at", "de"}, {"us", "en"},
    {"gb", "en"}, {"au", "en"},    {"ie", "en"}, {"nz", "en"}, {"za", "en"},
    {"es", "es"}, {"latam", "es"}, {"fr", "fr"}, {"be", "fr"}, {"it", "it"},
    {"br", "pt"}, {"pt", "pt"},    {"ru", "ru"}, {"tr", "tr"}, {"ch", "de"},
}};

// The description of a layout when its short name is not known (e.g. "German (Austria)").
constexpr std::array<LayoutLanguage, 9> kNames{{
    {"chinese", "zh"},
    {"german", "de"},
    {"english", "en"},
    {"spanish", "es"},
    {"french", "fr"},
    {"italian", "it"},
    {"portuguese", "pt"},
    {"russian", "ru"},
    {"turkish", "tr"},
}};

}  // namespace

TypingTarget capture_foreground_target(platform::DesktopFocus& focus) {
  TypingTarget target;
  const platform::WindowId window = focus.foreground_window();
  // The target goes back with its window and root unset, which the match functions below read as a
  // session without a target window.
  if (window == 0) return target;
  target.window = window;
  const platform::WindowId top = focus.top_level_window(window);
  target.root_window = top != 0 ? top : window;
  target.process_id = focus.window_process_id(window);
  return target;
}

// The order of the first two tests matters: a missing current window fails even for a session that
// captured none. With a session window 5 under root 2, a current window 9 under root 2 matches,
// and under root 3 it does not. The process is not compared.
bool target_matches(const TypingTarget& session, const TypingTarget& current) {
  if (!current.window) return false;
  if (!session.window) return true;
  if (*current.window == *session.window) return true;
  // Both roots must be set before they are compared, as two empty ones would otherwise count as
  // equal.
  return session.root_window && current.root_window && *session.root_window == *current.root_window;
}

bool foreground_matches_target(platform::DesktopFocus& focus, const TypingTarget& target) {
  const platform::WindowId window = focus.foreground_window();
  if (window == 0) return false;
  // Returning here spares the top-level query when the ids already settle the answer.
  if (!target.window || window == *target.window) return true;
  if (!target.root_window) return false;
  const platform::WindowId top = focus.top_level_window(window);
  return (top != 0 ? top : window) == *target.root_window;
}

// Unlike the foreground check, a target without a window gives false here. The tests widen step by
// step: same window, same top-level window, same process.
bool window_belongs_to_target(platform::DesktopFocus& focus, const TypingTarget& target,
                              platform::WindowId window) {
  if (window == 0 || !target.window) return false;
  if (window == *target.window) return true;
  if (target.root_window) {
    const platform::WindowId top = focus.top_level_window(window);
    if ((top != 0 ? top : window) == *target.root_window) return true;
  }
  // A target without a process carries 0, and without the first test it would match every window
  // whose process query also returns 0.
  return target.process_id != 0 && focus.window_process_id(window) == target.process_id;
}

std::string keyboard_layout_language(platform::DesktopFocus& focus) {
  return layout_language(focus.keyboard_layout());
}

// A short layout name decides alone: the description is read only when the name is empty. Layouts
// "ch" with a variant starting "fr" give "fr", and with any other variant "de".
std::string layout_language(const platform::KeyboardLayout& layout) {
  const std::string name = lower_ascii(layout.layout);
  const std::string variant = lower_ascii(layout.variant);
  if (!name.empty()) {
    // Switzerland and Canada have layouts for more than one language.
    if (name == "ch") return starts_with(variant, "fr") ? "fr" : "de";
    if (name == "ca") return starts_with(variant, "eng") ? "en" : "fr";
    // The Catalan variant has to be caught before the table, whose "es" row would report it as
    // Spanish.
    if (name == "es" && variant == "cat") return "auto";
    for (const auto& entry : kLayouts) {
      if (entry.layout == name) return std::string(entry.language);
    }
    // A short name without a row ends here, even if its description would match a row of kNames.
    return "auto";
  }
  const std::string description = lower_ascii(layout.name);
  // The size declared for kNames must equal its number of rows: a left-over row would be empty,
  // match any description as a prefix and return an empty language.
  for (const auto& entry : kNames) {
    // Only the front is compared: "German (Austria)" gives "de", while a description with another
    // word before "German" falls through to "auto".
    if (starts_with(description, entry.layout)) return std::string(entry.language);
  }
  return "auto";
}

bool is_terminal_window_class(std::string_view window_class) {
  static constexpr std::array<std::string_view, 33> kTerminals{"xterm",
                                                               "uxterm",
                                                               "urxvt",
                                                               "rxvt",
                                                               "gnome-terminal",
                                                               "gnome-terminal-server",
                                                               "mate-terminal",
                                                               "xfce4-terminal",
                                                               "lxterminal",
                                                               "qterminal",
                                                               "konsole",
                                                               "yakuake",
                                                               "tilix",
                                                               "terminator",
                                                               "guake",
                                                               "tilda",
                                                               "sakura",
                                                               "terminology",
                                                               "alacritty",
                                                               "kitty",
                                                               "org.wezfurlong.wezterm",
                                                               "foot",
                                                               "st",
                                                               "st-256color",
                                                               "kgx",
                                                               "org.gnome.console",
                                                               "ptyxis",
                                                               "org.gnome.ptyxis",
                                                               "cool-retro-term",
                                                               "deepin-terminal",
                                                               "io.elementary.terminal",
                                                               "termite",
                                                               "wezterm"};
  const std::string lowered = lower_ascii(window_class);
  // The whole class must match, not a part of it, which is why variants such as "st-256color" have
  // rows of their own.
  return std::find(kTerminals.begin(), kTerminals.end(), lowered) != kTerminals.end();
}

// Works by exclusion, so an unknown or empty class counts as taking the chord. It is independent
// of the terminal list: "xterm" is in both tables, while "konsole" is a terminal that still pastes
// with a chord.
bool pastes_with_chord(std::string_view window_class) {
  static constexpr std::array<std::string_view, 5> kChordless{"xterm", "uxterm", "rxvt", "urxvt",
                                                              "emacs"};
  const std::string lowered = lower_ascii(window_class);
  return std::find(kChordless.begin(), kChordless.end(), lowered) == kChordless.end();
}

}  // namespace kelo::dictation

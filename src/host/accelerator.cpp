// Accelerator text: "Modifier+...+Key", the key named by its KeyboardEvent code value.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "host/shortcuts.h"
#include "util/text.h"

namespace host {

namespace {

using util::text::lower;

// Several names share one bit, so parse_accelerator looks for repeats by bit and not by name:
// "Ctrl+Control+T" is refused as a modifier given twice.
struct ModifierName {
  std::string_view name;
  std::uint8_t bit;
};

// Lower-case names; "CommandOrControl" is Control off the Mac.
constexpr ModifierName modifier_names[] = {
    {"alt", modifier_alt},          {"option", modifier_alt},          {"control", modifier_control},
    {"ctrl", modifier_control},     {"commandorcontrol", modifier_control},
    {"cmdorctrl", modifier_control}, {"shift", modifier_shift},         {"super", modifier_super},
    {"meta", modifier_super},       {"cmd", modifier_super},           {"command", modifier_super},
};

// Canonical spellings: key_code returns an entry exactly as written here, whatever case the user
// typed. A name added here also needs a row in key_names, or keysym_name finds nothing for it.
constexpr std::string_view named_keys[] = {
    "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "IntlBackslash", "Minus",
    "Period", "Quote", "Semicolon", "Slash", "Backspace", "CapsLock", "Enter", "Space", "Tab", "Delete",
    "End", "Home", "Insert", "PageDown", "PageUp", "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp",
    "NumLock", "NumpadAdd", "NumpadDecimal", "NumpadDivide", "NumpadEnter", "NumpadEqual",
    "NumpadMultiply", "NumpadSubtract", "Escape", "PrintScreen", "ScrollLock", "Pause",
    "AudioVolumeDown", "AudioVolumeMute", "AudioVolumeUp", "MediaPlayPause", "MediaStop",
    "MediaTrackNext", "MediaTrackPrevious",
};

// The canonical code name of a key text, or "" when it names no key.
std::string key_code(std::string_view text) {
  // Case is dropped once here, so every test below compares against lower-case text and puts the
  // capitals back itself.
  std::string l = lower(text);
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Letters and digits, also written alone ("T", "1").
  if (l.size() == 1 && l[0] >= 'a' && l[0] <= 'z') return std::string("Key") + char(std::toupper(l[0]));
  // The length test comes first, so l[3] is read only when it exists. "keyt" and "KEYT" both
  // become "KeyT".
  if (l.size() == 4 && l.starts_with("key") && l[3] >= 'a' && l[3] <= 'z') return std::string("Key") + char(std::toupper(l[3]));
  if (l.size() == 1 && digits(l)) return "Digit" + l;
  if (l.size() == 6 && l.starts_with("digit") && digits(l.substr(5))) return "Digit" + l.substr(5);
  // Takes only one digit after the prefix, so "numpad7" becomes "Numpad7", while longer names such
  // as "numpadadd" go on to the table.
  if (l.size() == 7 && l.starts_with("numpad") && digits(l.substr(6))) return "Numpad" + l.substr(6);
  // A lone "f" has already been taken as the letter key. At most two digits can follow here, so
  // stoi cannot overflow, and a leading zero is refused: "f5" and "f24" are keys, "f05" and "f25"
  // are not.
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f' && digits(l.substr(1)) && l[1] != '0') {
    int n = std::stoi(l.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return {};
  }
  for (std::string_view name : named_keys)
    if (lower(name) == l) return std::string(name);
  if (l == "esc") return "Escape";
  if (l == "return") return "Enter";
  // The short arrow names get the prefix, then the letter at index 5, just after "Arrow", is
  // raised: "up" gives "Arrowup", then "ArrowUp".
  if (l == "up" || l == "down" || l == "left" || l == "right") {
    std::string out = "Arrow" + l;
    out[5] = char(std::toupper(out[5]));
    return out;
  }
  return {};
}

// One row of the table that turns a canonical code into its X keysym name.
struct KeyName {
  std::string_view code;
  std::string_view keysym;
};

// Holds only the codes that keysym_name cannot derive by rule; letters, digits, numpad digits and
// function keys have no row. The lookup is case-sensitive, so the codes must match named_keys
// letter for letter.
constexpr KeyName key_names[] = {
    {"Backquote", "grave"}, {"Backslash", "backslash"}, {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"}, {"Comma", "comma"}, {"Equal", "equal"}, {"IntlBackslash", "less"},
    {"Minus", "minus"}, {"Period", "period"}, {"Quote", "apostrophe"}, {"Semicolon", "semicolon"},
    {"Slash", "slash"}, {"Backspace", "BackSpace"}, {"CapsLock", "Caps_Lock"}, {"Enter", "Return"},
    {"Space", "space"}, {"Tab", "Tab"}, {"Delete", "Delete"}, {"End", "End"}, {"Home", "Home"},
    {"Insert", "Insert"}, {"PageDown", "Page_Down"}, {"PageUp", "Page_Up"}, {"ArrowDown", "Down"},
    {"ArrowLeft", "Left"}, {"ArrowRight", "Right"}, {"ArrowUp", "Up"}, {"NumLock", "Num_Lock"},
    {"NumpadAdd", "KP_Add"}, {"NumpadDecimal", "KP_Decimal"}, {"NumpadDivide", "KP_Divide"},
    {"NumpadEnter", "KP_Enter"}, {"NumpadEqual", "KP_Equal"}, {"NumpadMultiply", "KP_Multiply"},
    {"NumpadSubtract", "KP_Subtract"}, {"Escape", "Escape"}, {"PrintScreen", "Print"},
    {"ScrollLock", "Scroll_Lock"}, {"Pause", "Pause"}, {"AudioVolumeDown", "XF86AudioLowerVolume"},
    {"AudioVolumeMute", "XF86AudioMute"}, {"AudioVolumeUp", "XF86AudioRaiseVolume"},
    {"MediaPlayPause", "XF86AudioPlay"}, {"MediaStop", "XF86AudioStop"}, {"MediaTrackNext", "XF86AudioNext"},
    {"MediaTrackPrevious", "XF86AudioPrev"},
};

}  // namespace

// Splits at each plus sign, reads all parts but the last as modifiers and the last as the key. "
// ctrl + Shift+t" gives the control and shift bits and the key "KeyT". The plus sign can't name a
// key itself: "Ctrl++" leaves empty parts and fails.
util::Result<Accelerator> parse_accelerator(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // Pushes at least one token, even for empty text, so the loop below always reaches a last token
  // and either sets the key or fails.
  while (true) {
    std::size_t plus = text.find('+', start);
    tokens.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Accelerator out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = util::text::trim(tokens[i], " ");
    // The message quotes the whole text, since the empty part has nothing to show.
    if (token.empty()) return util::fail("empty part in \"" + std::string(text) + "\"");
    bool last = i + 1 == tokens.size();
    if (!last) {
      std::string l = lower(token);
      auto m = std::find_if(std::begin(modifier_names), std::end(modifier_names),
                            [&](const ModifierName& n) { return n.name == l; });
      if (m == std::end(modifier_names)) return util::fail("unknown modifier \"" + std::string(token) + "\"");
      if (out.modifiers & m->bit) return util::fail("modifier \"" + std::string(token) + "\" given twice");
      out.modifiers |= m->bit;
      continue;
    }
    // A modifier in last place is looked up as a key, so "Ctrl+Shift" fails with an unknown key
    // "Shift".
    out.key = key_code(token);
    if (out.key.empty()) return util::fail("unknown key \"" + std::string(token) + "\"");
  }
  return out;
}

// Modifiers come out in a fixed order, so "Shift+Ctrl+t" and "control+shift+KeyT" both give
// "Control+Shift+KeyT". parse_accelerator accepts each name written here.
std::string to_text(const Accelerator& a) {
  std::string out;
  if (a.modifiers & modifier_control) out += "Control+";
  if (a.modifiers & modifier_alt) out += "Alt+";
  if (a.modifiers & modifier_shift) out += "Shift+";
  if (a.modifiers & modifier_super) out += "Super+";
  return out + a.key;
}

// Expects the spelling that key_code returns; other case is not recognised. Letters become
// lower-case keysyms, "KeyT" to "t", because an upper-case keysym stands for the shifted letter.
std::optional<std::string> keysym_name(const std::string& code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
    return std::string(1, char(code[3] - 'A' + 'a'));
  if (code.size() == 6 && code.starts_with("Digit")) return code.substr(5);
  // "Numpad7" becomes "KP_7". The size test keeps the longer names, such as "NumpadAdd", for the
  // table.
  if (code.size() == 7 && code.starts_with("Numpad")) return "KP_" + code.substr(6);
  // Function keys have the same name on both sides, so the code is returned unchanged.
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') return code;
  for (const auto& k : key_names)
    if (k.code == code) return std::string(k.keysym);
  return std::nullopt;
}

}  // namespace host

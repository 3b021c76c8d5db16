// Typing on Linux: XTest key events on the display named by $DISPLAY, sent
// to whatever window has the keyboard focus.
//
// X sends key codes; the window's program turns them into characters with
// the keyboard map it reads from the server. Unicode typing uses a
// character's own key when the map gives it there with no modifier or with
// Shift alone (then Shift is pressed around it); key-press typing uses it at
// any level the layout in force has, with Shift, the third level's key
// (AltGr) or both pressed around it, since remote viewers and virtual
// machines follow only physical keys. Every other character is put on a
// spare key code (one the map leaves empty) for the rest of the plan, and
// the spare keys are emptied again at the end.
//
// Programs read the map when they get to an event, not when it was sent, so
// a key code is never given a second character while events for the first
// may still be unread: each spare serves one character per plan, and before
// spares are reused or emptied the typer waits for the window to catch up,
// the longer the more map changes it has to fetch.
//
// Paste puts each run of text on the clipboard (sys/linux/clipboard.h) and
// presses Ctrl+V; Tab and Enter are keys as above.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/utf8.h"
#include "sys/linux/clipboard.h"
#include "sys/linux/x_display.h"
#include "sys/sys.h"
#include "sys/typing_plan.h"

// Xlib defines Status as a macro; ours is quillora::Status.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace quillora::sys {
namespace {

constexpr int64_t kSettleMs = 100;
constexpr int64_t kSettlePerChangeMs = 5;
constexpr KeySym kUnicodeKeysymBase = 0x01000000;

Status NoXTestError() { return Status::Error("Quillora can't type: the X server has no XTEST extension."); }
Status MappingRefusedError() {
  return Status::Error("Quillora can't type: the X server refused to change the keyboard map.");
}
Status NoPasteKeysError() {
  return Status::Error("Quillora can't type: the keyboard map has no Ctrl or V key to paste with.");
}
Status NoSpareKeyError() {
  return Status::Error("Quillora can't type: the keyboard map has no free key to type this character with.");
}

// The keysym that stands for a character: Latin-1 keysyms equal their code
// point; every other character has the Unicode keysym.
KeySym CharKeysym(char32_t ch) {
  if ((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xFF)) return ch;
  return kUnicodeKeysymBase + ch;
}

KeySym KeyKeysym(const Key& key) {
  switch (key.kind) {
    case Key::Kind::kTab:
      return XK_Tab;
    case Key::Kind::kEnter:
      return XK_Return;
    case Key::Kind::kChar:
      break;
  }
  return CharKeysym(Typable(key.ch));
}

void SleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The modifier keys held around a key.
enum HeldKeys : unsigned { kNoneHeld = 0, kShiftHeld = 1, kLevel3Held = 2 };

// A key of the map and the modifier keys that must be held for the keysym.
struct OwnKey {
  KeyCode code;
  unsigned held;
};

// How long the window in front has to ask for pasted text.
constexpr auto kPasteTaken = std::chrono::milliseconds(2000);

// A run of characters as UTF-8.
std::string RunText(std::span<const Key> run) {
  std::string text;
  for (const Key& key : run) AppendUtf8(&text, Typable(key.ch));
  return text;
}

// One plan's connection to the X server and what it changed there. Close
// releases every key still down and empties the spare keys it filled.
class XKeyboard : public PasteOutput {
 public:
  explicit XKeyboard(TypingMethod method) : every_level_(method == TypingMethod::kKeys) {}
  XKeyboard(const XKeyboard&) = delete;
  XKeyboard& operator=(const XKeyboard&) = delete;
  // The plan's owner closes first and reports the outcome; by now the
  // keyboard is already closed and this does nothing.
  ~XKeyboard() override { (void)Close(); }

  Status Send(std::span<const Key> keys) override {
    if (display_ == nullptr) {
      if (Status s = Open(); !s.ok()) return s;
    }
    while (!keys.empty()) {
      const Result<size_t> ready = GiveKeys(keys);
      if (!ready.ok()) return ready.status();
      for (const Key& key : keys.first(*ready)) TypeKey(OwnKeyOf(KeyKeysym(key)));
      keys = keys.subspan(*ready);
    }
    // One flush per call, no round trip: the pauses are the only waits.
    XFlush(display_);
    return lost_ ? LostDisplayError() : Status::OK();
  }

  void Pause(int64_t ms) override { SleepMs(ms); }

  // The clipboard is given back once the window has the text, or at once
  // when it did not ask for it in time.
  Status Paste(std::span<const Key> run) override {
    if (display_ == nullptr) {
      if (Status s = Open(); !s.ok()) return s;
    }
    const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(display_, XK_v);
    if (control == 0 || v == 0) return NoPasteKeysError();
    Status s = OfferClipboardText(RunText(run));
    if (s.ok()) {
      Press(control);
      Press(v);
      Release(v);
      Release(control);
      s = Sync();
    }
    if (s.ok() && !WaitClipboardTaken(kPasteTaken)) s = NotPastedError();
    // An offer that failed half way may have taken the clipboard already.
    RestoreClipboard();
    return s;
  }

  // Puts the keyboard back as it was and closes the connection; an error
  // when that could not be confirmed.
  Status Close() {
    if (display_ == nullptr) return Status::OK();
    for (const KeyCode code : std::vector<KeyCode>(pressed_)) Release(code);
    if (caps_lock_released_) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
    Status s = Sync();
    if (s.ok() && !filled_.empty()) {
      Settle();
      s = EmptySpares();
    }
    XCloseDisplay(display_);
    display_ = nullptr;
    return s;
  }

 private:
  Status Open() {
    display_ = OpenXDisplay(&lost_);
    if (display_ == nullptr) return NoDisplayError();
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) return NoXTestError();
    ReadKeyboardMap();
    return lost_ ? LostDisplayError() : Status::OK();
  }

  // The map as the plan starts: where each keysym sits without a modifier
  // or with Shift, and which key codes are empty and no modifier.
  void ReadKeyboardMap() {
    XDisplayKeycodes(display_, &min_code_, &max_code_);
    const int count = max_code_ - min_code_ + 1;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code_), count, &width_);
    if (map == nullptr || width_ < 1) {
      if (map != nullptr) XFree(map);
      width_ = 1;
      return;
    }
    std::vector<bool> modifier(256, false);
    const KeyCode level3 = XKeysymToKeycode(display_, XK_ISO_Level3_Shift);
    if (XModifierKeymap* mods = XGetModifierMapping(display_)) {
      for (int i = 0; i < 8 * mods->max_keypermod; ++i) {
        const KeyCode code = mods->modifiermap[i];
        modifier[code] = true;
        if (code != 0 && code == level3 && level3_mask_ == 0) {
          level3_code_ = code;
          level3_mask_ = 1u << (i / mods->max_keypermod);
        }
      }
      for (int i = 0; i < mods->max_keypermod && shift_code_ == 0; ++i) {
        shift_code_ = mods->modifiermap[ShiftMapIndex * mods->max_keypermod + i];
      }
      XFreeModifiermap(mods);
    }
    // A keysym's own key gives it only with the first layout active and no
    // modifier the user holds; otherwise every character takes a spare key.
    XkbStateRec state = {};
    const bool have_state = XkbGetState(display_, XkbUseCoreKbd, &state) == 0;
    // Programs read a key with Caps Lock on in upper case, a spare key
    // included, whose character would then change: Caps Lock is off while
    // the plan types. Each event carries the state the server had when it
    // took the event, so turning it back on after the last one is safe.
    if (have_state && (state.locked_mods & LockMask) != 0) {
      XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
      caps_lock_released_ = true;
      state.mods &= ~LockMask;
      state.locked_mods &= ~LockMask;
    }
    const bool plain = have_state && state.group == 0 && (state.mods & (ShiftMask | LockMask | Mod5Mask)) == 0;
    for (int i = 0; i < count; ++i) {
      const KeySym* syms = map + static_cast<size_t>(i) * width_;
      const auto code = static_cast<KeyCode>(min_code_ + i);
      if (modifier[code]) continue;
      if (std::all_of(syms, syms + width_, [](KeySym k) { return k == NoSymbol; })) {
        spares_.push_back(code);
      } else if (plain && !every_level_ && syms[0] != NoSymbol) {
        own_.emplace(syms[0], OwnKey{code, kNoneHeld});  // the lowest code wins
      }
    }
    // Then the keysyms a key gives with Shift, keypad keys aside (with Num
    // Lock on, Shift takes their first level).
    for (int i = 0; i < count && plain && !every_level_ && shift_code_ != 0 && width_ >= 2; ++i) {
      const KeySym* syms = map + static_cast<size_t>(i) * width_;
      const auto code = static_cast<KeyCode>(min_code_ + i);
      if (!modifier[code] && syms[1] != NoSymbol && !IsKeypadKey(syms[0])) {
        own_.emplace(syms[1], OwnKey{code, kShiftHeld});
      }
    }
    if (every_level_ && have_state) FindEveryLevel(modifier, state);
    XFree(map);
    // Taken from the back: the highest codes first.
    std::reverse(spares_.begin(), spares_.end());
  }

  // What each key gives in the state in force (the layout, Caps Lock, Num
  // Lock, modifiers held) with no modifier key, Shift, the third level's key
  // or both held, read the way programs read key events; fewer held keys,
  // then the lowest code, win.
  void FindEveryLevel(const std::vector<bool>& modifier, const XkbStateRec& state) {
    constexpr unsigned kTried[] = {kNoneHeld, kShiftHeld, kLevel3Held, kShiftHeld | kLevel3Held};
    for (const unsigned held : kTried) {
      if (((held & kShiftHeld) && shift_code_ == 0) || ((held & kLevel3Held) && level3_mask_ == 0)) continue;
      const unsigned mods =
          state.mods | ((held & kShiftHeld) ? ShiftMask : 0) | ((held & kLevel3Held) ? level3_mask_ : 0);
      XKeyEvent event = {};
      event.type = KeyPress;
      event.display = display_;
      event.state = XkbBuildCoreState(mods, state.group);
      for (int code = min_code_; code <= max_code_; ++code) {
        if (modifier[code]) continue;
        event.keycode = static_cast<unsigned>(code);
        KeySym sym = NoSymbol;
        char text[16];
        XLookupString(&event, text, sizeof text, &sym, nullptr);
        if (sym == NoSymbol) continue;
        own_.emplace(sym, OwnKey{static_cast<KeyCode>(code), held});
        // Layouts name the euro by its legacy keysym; the plan by the
        // Unicode one. Other legacy keysyms take a spare key.
        if (sym == XK_EuroSign) own_.emplace(CharKeysym(0x20AC), OwnKey{static_cast<KeyCode>(code), held});
      }
    }
  }

  // Gives a spare key to each character at the front of `keys` that has
  // no key yet, as far as free spares go, in one map change per run of
  // adjacent key codes: every change makes each program on the display
  // fetch the map again. Returns how many keys at the front have a key now,
  // at least one.
  Result<size_t> GiveKeys(std::span<const Key> keys) {
    std::vector<Change> fills;
    size_t ready = 0;
    for (; ready < keys.size(); ++ready) {
      const KeySym sym = KeyKeysym(keys[ready]);
      if (own_.contains(sym) || given_.contains(sym)) continue;
      if (next_spare_ == spares_.size()) break;
      const KeyCode code = spares_[next_spare_++];
      given_[sym] = code;
      fills.push_back({code, sym});
    }
    if (ready == 0) {
      if (spares_.empty()) return NoSpareKeyError();
      if (Status s = ReuseSpares(); !s.ok()) return s;
      return GiveKeys(keys);
    }
    if (Status s = Fill(fills); !s.ok()) return s;
    return ready;
  }

  OwnKey OwnKeyOf(KeySym sym) const {
    const auto own = own_.find(sym);
    return own != own_.end() ? own->second : OwnKey{given_.at(sym), kNoneHeld};
  }

  void TypeKey(OwnKey key) {
    if (key.held & kShiftHeld) Press(shift_code_);
    if (key.held & kLevel3Held) Press(level3_code_);
    Press(key.code);
    Release(key.code);
    if (key.held & kLevel3Held) Release(level3_code_);
    if (key.held & kShiftHeld) Release(shift_code_);
  }

  // Every spare holds a character of this plan: the window must have read
  // what was typed with them before they change.
  Status ReuseSpares() {
    if (Status s = Sync(); !s.ok()) return s;
    Settle();
    given_.clear();
    next_spare_ = 0;
    return Status::OK();
  }

  struct Change {
    KeyCode code;
    KeySym sym;
  };

  // Puts each keysym on every level and group of its key code, so neither
  // Shift, Caps Lock nor the active layout changes what the key gives; an
  // error unless the server's map shows them afterwards.
  Status Fill(std::vector<Change> fills) {
    if (fills.empty()) return Status::OK();
    for (const Change& f : fills) {
      if (std::find(filled_.begin(), filled_.end(), f.code) == filled_.end()) filled_.push_back(f.code);
    }
    ChangeKeys(fills);
    const KeyCode first = fills.front().code;
    const int count = fills.back().code - first + 1;
    int width = 0;
    KeySym* now = XGetKeyboardMapping(display_, first, count, &width);
    bool taken = now != nullptr && width >= 1;
    for (size_t i = 0; taken && i < fills.size(); ++i) {
      taken = now[static_cast<size_t>(fills[i].code - first) * width] == fills[i].sym;
    }
    if (now != nullptr) XFree(now);
    if (lost_) return LostDisplayError();
    return taken ? Status::OK() : MappingRefusedError();
  }

  Status EmptySpares() {
    std::vector<Change> empties;
    for (const KeyCode code : filled_) empties.push_back({code, NoSymbol});
    ChangeKeys(empties);
    filled_.clear();
    given_.clear();
    return Sync();
  }

  // Waits for the window to have read the key events sent so far with the
  // map as it is. Each map change makes it fetch the map again first.
  void Settle() {
    SleepMs(kSettleMs + kSettlePerChangeMs * changes_since_settle_);
    changes_since_settle_ = 0;
  }

  // Sends `changes` (sorted here by key code) as one request per run of
  // adjacent key codes.
  void ChangeKeys(std::vector<Change>& changes) {
    std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.code < b.code; });
    for (size_t start = 0; start < changes.size();) {
      size_t end = start + 1;
      while (end < changes.size() && changes[end].code == changes[end - 1].code + 1) ++end;
      std::vector<KeySym> syms;
      for (size_t i = start; i < end; ++i) syms.insert(syms.end(), static_cast<size_t>(width_), changes[i].sym);
      XChangeKeyboardMapping(display_, changes[start].code, width_, syms.data(), static_cast<int>(end - start));
      ++changes_since_settle_;
      start = end;
    }
  }

  void Press(KeyCode code) {
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    pressed_.push_back(code);
  }

  void Release(KeyCode code) {
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    std::erase(pressed_, code);
  }

  // Waits until the server has handled everything sent so far.
  Status Sync() {
    XSync(display_, False);
    return lost_ ? LostDisplayError() : Status::OK();
  }

  const bool every_level_;  // key-press typing: own keys at every level
  Display* display_ = nullptr;
  bool caps_lock_released_ = false;
  bool lost_ = false;
  int min_code_ = 0;
  int max_code_ = 0;
  int width_ = 1;  // keysyms per key code
  KeyCode shift_code_ = 0;                   // a key that sets Shift; 0 for none
  KeyCode level3_code_ = 0;                  // the third level's key (AltGr); 0 for none
  unsigned level3_mask_ = 0;                 // the modifier it sets
  std::unordered_map<KeySym, OwnKey> own_;  // keys the map has for keysyms
  std::vector<KeyCode> spares_;
  size_t next_spare_ = 0;
  std::unordered_map<KeySym, KeyCode> given_;  // spares holding a character now
  std::vector<KeyCode> filled_;                // spares changed by this plan
  std::vector<KeyCode> pressed_;
  int64_t changes_since_settle_ = 0;
};

class XTestTyper : public Typer {
 public:
  Status Type(const std::vector<Key>& keys, int64_t key_delay_ms, TypingMethod method) override {
    XKeyboard keyboard(method);
    const Status typed =
        method == TypingMethod::kPaste ? PasteKeys(keys, keyboard) : TypeKeys(keys, key_delay_ms, keyboard);
    const Status closed = keyboard.Close();
    return typed.ok() ? closed : typed;
  }
};

}  // namespace

std::unique_ptr<Typer> NewTyper() { return std::make_unique<XTestTyper>(); }

}  // namespace quillora::sys

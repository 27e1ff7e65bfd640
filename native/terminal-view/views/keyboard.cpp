// The keyboard half of the pane view: X11 key events through XKB and the
// input method (XIM) to the engine's key events, pre-edit text and typed
// text; shortcuts the app claimed become "keybind" events.
#include "native/terminal-view/views/terminal_view.h"
#include "base/utf8.h"
#include "native/terminal-view/views/desktop.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace lumvane::views {
namespace {

// Gives the whole code point, which can lie beyond 0xFFFF, 0 for empty text, and the raw first
// byte when the text does not start with valid UTF-8.
uint32_t firstUnit(std::string_view s) {
  uint32_t cp = 0;
  if (s.empty() || decodeUTF8(s, &cp) == 0) return s.empty() ? 0 : static_cast<unsigned char>(s[0]);
  return cp;
}

bool isPrivateFunctionKey(uint32_t cp) { return cp >= 0xF700 && cp <= 0xF8FF; }

// The shared builder of the engine's key events.
engine::KeyEvent makeKeyEvent(engine::KeyAction action, const KeyInput& e, uint64_t translationFlags) {
  engine::KeyEvent k;
  k.action = action;
  k.mods = modsFromFlags(e.flags);
  // Control and Super are not counted as used up by making the text, even when they were part of
  // the translation; Shift, Alt and Caps Lock are.
  k.consumedMods = modsFromFlags(translationFlags) & ~(engine::kModCtrl | engine::kModSuper);
  k.keycode = e.keycode;
  // The event borrows its text. Callers that set it must keep the string alive through the engine
  // call.
  k.text = nullptr;
  k.composing = false;
  k.unshiftedCodepoint =
      (e.type == KeyInput::kDown || e.type == KeyInput::kUp) ? firstUnit(e.charactersIgnoringModifiers) : 0;
  return k;
}

std::string utf8Of(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) appendUTF8(out, c);
  return out;
}

// The input method's pre-edit callbacks (on-the-spot composition).
int preeditStart(XIM, XPointer, XPointer) { return -1; }  // no length limit
void preeditDone(XIM, XPointer client, XPointer) { reinterpret_cast<TerminalView*>(client)->unmarkText(); }
// chg_first and chg_length count characters, not bytes, which is why composing_ holds code points.
// The client pointer is the view that ensureInputContext registered.
void preeditDrawCb(XIM, XPointer client, XPointer data) {
  auto* d = reinterpret_cast<XIMPreeditDrawCallbackStruct*>(data);
  const char* text = nullptr;
  if (d->text && !d->text->encoding_is_wchar && d->text->string.multi_byte) text = d->text->string.multi_byte;
  reinterpret_cast<TerminalView*>(client)->preeditDraw(d->chg_first, d->chg_length, text);
}
void preeditCaret(XIM, XPointer, XPointer) {}

}  // namespace

// Picks an input style and makes the window's input context; win_ must exist by then. On failure
// ic_ stays null, interpretKey falls back to the key's own characters, and a later call tries
// again.
void TerminalView::ensureInputContext() {
  XIM im = Desktop::existing()->inputMethod();
  if (!im || ic_) return;
  XIMStyles* styles = nullptr;
  if (XGetIMValues(im, XNQueryInputStyle, &styles, nullptr) != nullptr || !styles) return;
  XIMStyle chosen = 0;
  for (unsigned i = 0; i < styles->count_styles; i++) {
    XIMStyle s = styles->supported_styles[i];
    // Callbacks win wherever they stand in the list: they overwrite an earlier choice, while the
    // next line takes its style just when nothing is chosen yet.
    if (s == (XIMPreeditCallbacks | XIMStatusNothing)) chosen = s;
    if (!chosen && s == (XIMPreeditNothing | XIMStatusNothing)) chosen = s;
  }
  if (!chosen) {
    for (unsigned i = 0; i < styles->count_styles && !chosen; i++) {
      XIMStyle s = styles->supported_styles[i];
      if ((s & XIMPreeditNothing) || (s & XIMPreeditNone)) chosen = s;
    }
  }
  XFree(styles);
  if (!chosen) return;
  if (chosen & XIMPreeditCallbacks) {
    // Xlib reads these structs during XCreateIC, so they must live until it returns. They carry a
    // raw pointer to the view, which therefore has to outlive the context. The start callback
    // returns an int where XIMProc returns void, hence the casts.
    XIMCallback startCb{reinterpret_cast<XPointer>(this), reinterpret_cast<XIMProc>(reinterpret_cast<void (*)()>(preeditStart))};
    XIMCallback doneCb{reinterpret_cast<XPointer>(this), preeditDone};
    XIMCallback drawCb{reinterpret_cast<XPointer>(this), preeditDrawCb};
    XIMCallback caretCb{reinterpret_cast<XPointer>(this), preeditCaret};
    XVaNestedList attrs = XVaCreateNestedList(0, XNPreeditStartCallback, &startCb, XNPreeditDoneCallback, &doneCb,
                                              XNPreeditDrawCallback, &drawCb, XNPreeditCaretCallback, &caretCb,
                                              nullptr);
    ic_ = XCreateIC(im, XNInputStyle, chosen, XNClientWindow, win_, XNFocusWindow, win_, XNPreeditAttributes, attrs,
                    nullptr);
    XFree(attrs);
  } else {
    ic_ = XCreateIC(im, XNInputStyle, chosen, XNClientWindow, win_, XNFocusWindow, win_, nullptr);
  }
  if (!ic_) return;
  long filter = 0;
  // The input method may need events that the window did not ask for. XSelectInput replaces this
  // client's mask, so the present one is merged in.
  if (!XGetICValues(ic_, XNFilterEvents, &filter, nullptr) && filter) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(dpy_, win_, &a)) XSelectInput(dpy_, win_, a.your_event_mask | filter);
  }
}

void TerminalView::preeditDraw(int first, int length, const char* text) {
  std::u32string repl;
  if (text) {
    std::string_view s(text);
    while (!s.empty()) {
      uint32_t cp = 0;
      size_t n = decodeUTF8(s, &cp);
      if (n == 0) n = 1, cp = 0xFFFD;
      repl.push_back(cp);
      s.remove_prefix(n);
    }
  }
  // Clamps the range to the present text, as replace throws for a start past the end. With three
  // characters, first 2 and length 5 give f = 2 and l = 1. Negative values become 0 before the
  // cast would turn them huge.
  size_t f = std::min<size_t>(static_cast<size_t>(std::max(first, 0)), composing_.size());
  size_t l = std::min<size_t>(static_cast<size_t>(std::max(length, 0)), composing_.size() - f);
  composing_.replace(f, l, repl);
  if (composing_.empty()) unmarkText();
  else setMarkedText(utf8Of(composing_));
}

std::string TerminalView::charactersOf(uint32_t keycode, unsigned state) const {
  KeySym ks = NoSymbol;
  unsigned consumed = 0;
  if (!XkbLookupKeySym(dpy_, static_cast<KeyCode>(keycode), state, &consumed, &ks) || ks == NoSymbol) return "";
  uint32_t c = characterOfKeysym(ks);
  // Ctrl+C gives 0x63 & 0x1f = 3. Ctrl+3 to Ctrl+7 move down by 0x18, so 3 (0x33) gives 0x1b,
  // Escape, and 7 gives 0x1f.
  if (c && (state & ControlMask)) {
    // As the keyboard's control key gives it.
    if ((c >= '@' && c < 0x7f) || c == ' ') c &= 0x1f;
    else if (c == '2') c = 0;
    else if (c >= '3' && c <= '7') c -= '3' - 0x1b;
    else if (c == '8') c = 0x7f;
    else if (c == '/') c = 0x1f;
  }
  std::string s;
  if (c || (state & ControlMask)) {
    if (c == 0) s.push_back('\0');
    else appendUTF8(s, c);
  }
  return s;
}

// Updates keysDown_ and deviceBits_ as it goes, so it must run once per X event, in order of
// arrival.
KeyInput TerminalView::keyInputOf(XKeyEvent& ev, bool press) {
  KeyInput in;
  in.keycode = ev.keycode;
  KeySym base = ev.keycode ? XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(ev.keycode), 0, 0) : NoSymbol;
  if (auto mk = modifierKeyOf(base)) {
    in.type = KeyInput::kFlagsChanged;
    if (mk->rightDevice) deviceBits_ = press ? deviceBits_ | mk->rightDevice : deviceBits_ & ~mk->rightDevice;
    if (press) keysDown_.insert(ev.keycode);
    else keysDown_.erase(ev.keycode);
    uint64_t flags = flagsFromX11(ev.state, deviceBits_);
    // The state is the one before the change: apply it.
    static constexpr struct {
      uint32_t bit;
      uint64_t flag;
    } kFlagOf[] = {{engine::kModShift, kFlagShift}, {engine::kModCtrl, kFlagControl},
                   {engine::kModAlt, kFlagOption}, {engine::kModSuper, kFlagCommand}};
    if (mk->bit == engine::kModCaps) {
      flags = (ev.state & LockMask) ? flags & ~kFlagCapsLock : flags | kFlagCapsLock;
    } else {
      for (auto& r : kFlagOf) {
        if (r.bit != mk->bit) continue;
        // Another key of the same kind may still hold the modifier. With both Shifts down and the
        // right one released, keysDown_ still has the left: kFlagShift stays, kFlagRightShift is
        // gone, and modifierAction reports a release of the right key.
        bool other = false;
        for (uint32_t k : keysDown_) {
          auto o = modifierKeyOf(XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(k), 0, 0));
          other |= o && o->bit == mk->bit;
        }
        flags = (press || other) ? flags | r.flag : flags & ~r.flag;
      }
    }
    in.flags = flags;
    return in;
  }
  in.type = press ? KeyInput::kDown : KeyInput::kUp;
  // Must come before the insert: a press of a key still in the set is a repeat.
  in.isRepeat = press && keysDown_.count(ev.keycode);
  if (press) keysDown_.insert(ev.keycode);
  else keysDown_.erase(ev.keycode);
  in.flags = flagsFromX11(ev.state, deviceBits_);
  in.characters = charactersOf(ev.keycode, ev.state);
  // Looked up with no modifiers, so Shift+1 still yields 1 for combos and unshiftedCodepoint.
  in.charactersIgnoringModifiers = charactersOf(ev.keycode, 0);
  // Borrowed: valid while this X event is being handled.
  in.x = &ev;
  return in;
}

void TerminalView::handleKey(XKeyEvent& ev, bool press) {
  KeyInput in = keyInputOf(ev, press);
  auto* xev = reinterpret_cast<XEvent*>(&ev);
  if (in.type == KeyInput::kFlagsChanged) {
    // Caps lock reports once per toggle, on the key's press.
    KeySym base = XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(ev.keycode), 0, 0);
    if (XFilterEvent(xev, win_) || (base == XK_Caps_Lock && !press)) return;
    flagsChanged(in);
    return;
  }
  // Releases are filtered here, presses not until interpretKey, so a shortcut is tried before the
  // input method sees the key.
  if (!press) {
    if (!XFilterEvent(xev, win_)) keyUp(in);
    return;
  }
  // Keys with control or command held may be shortcuts first.
  if ((in.flags & (kFlagControl | kFlagCommand)) && performKeyEquivalent(in)) return;
  keyDown(in);
}

// Returns true when the press is dealt with, so the caller must not send it again. App shortcuts
// come before the engine's bindings and do not reach the engine; a binding goes through keyDown
// here.
bool TerminalView::performKeyEquivalent(const KeyInput& e) {
  engine::Surface* s = pane_.surface;
  if (e.type != KeyInput::kDown || !pane_.focused || !s) return false;
  std::string combo = comboOf(e.keycode, e.flags, e.charactersIgnoringModifiers);
  if (!combo.empty() && keybindSet.count(combo)) {
    emitEvent(pane_.paneId, "keybind", combo);
    return true;
  }
  engine::KeyEvent k = makeKeyEvent(engine::KeyAction::Press, e, e.flags);
  k.text = e.characters.c_str();
  uint32_t bindingFlags = 0;
  if (s->keyIsBinding(k, &bindingFlags)) {
    keyDown(e);
    return true;
  }
  return false;
}

void TerminalView::interpretKey(const KeyInput& e) {
  if (e.x && XFilterEvent(reinterpret_cast<XEvent*>(e.x), win_)) {
    // The input method took the key: it is part of a composition.
    filtered_ = true;
    return;
  }
  std::string text;
  if (e.x && ic_) {
    char buf[256];
    KeySym ks = NoSymbol;
    Status st = 0;
    int n = Xutf8LookupString(ic_, e.x, buf, sizeof buf, &ks, &st);
    // On overflow n is the size needed and nothing was stored, so the look-up is repeated with a
    // buffer that fits. Text counts only under XLookupChars or XLookupBoth.
    if (st == XBufferOverflow && n > 0) {
      std::string big(static_cast<size_t>(n), '\0');
      n = Xutf8LookupString(ic_, e.x, big.data(), n, &ks, &st);
      if (st == XLookupChars || st == XLookupBoth) text.assign(big.data(), static_cast<size_t>(std::max(n, 0)));
    } else if (st == XLookupChars || st == XLookupBoth) {
      text.assign(buf, static_cast<size_t>(std::max(n, 0)));
    }
  } else {
    text = e.characters;  // without an input method, the key's own characters
  }
  // Control characters and function keys are commands, which the terminal
  // gets through the key itself.
  uint32_t first = firstUnit(text);
  if (!text.empty() && first >= 0x20 && first != 0x7f && !isPrivateFunctionKey(first)) insertText(text);
}

void TerminalView::keyDown(const KeyInput& e) {
  engine::Surface* s = pane_.surface;
  if (!s) {
    interpretKey(e);
    return;
  }
  // The engine chooses which modifiers shape the text. Caps Lock and the device bits stay as they
  // were; when the main four differ, the characters are looked up again.
  uint32_t tmods = s->keyTranslationMods(modsFromFlags(e.flags));
  uint64_t tflags = e.flags & ~kFlagsMain;
  if (tmods & engine::kModShift) tflags |= kFlagShift;
  if (tmods & engine::kModCtrl) tflags |= kFlagControl;
  if (tmods & engine::kModAlt) tflags |= kFlagOption;
  if (tmods & engine::kModSuper) tflags |= kFlagCommand;
  KeyInput translation = e;
  if (tflags != e.flags) {
    translation.flags = tflags;
    translation.characters = e.keycode ? charactersOf(e.keycode, x11FromFlags(tflags)) : e.characters;
  }
  engine::KeyAction action = e.isRepeat ? engine::KeyAction::Repeat : engine::KeyAction::Press;
  // Taken before interpretKey, which may end the composition.
  bool hadMarked = hasMarkedText();
  std::vector<std::string> texts;
  // While this points at texts, insertText collects there and setMarkedText leaves the pre-edit to
  // the syncPreedit call below. It must be reset before texts goes out of scope.
  keyTextAccumulator_ = &texts;
  filtered_ = false;
  interpretKey(translation);
  keyTextAccumulator_ = nullptr;
  syncPreedit(hadMarked);
  if (!texts.empty()) {
    for (const std::string& t : texts) sendKey(action, e, &translation, &t, false);
    return;
  }
  std::string text = translation.characters;
  uint32_t first = firstUnit(text);
  // Ctrl+C arrives as 0x03 and becomes c. Return stays 0x0d without Control too, and sendKey then
  // leaves the text out.
  if (!text.empty() && decodeUTF8(text, &first) == text.size() && first < 0x20) {
    // Control and a letter send the letter; the engine makes the control
    // character from the key.
    text = e.keycode ? charactersOf(e.keycode, x11FromFlags(translation.flags & ~kFlagControl)) : "";
  } else if (!text.empty() && decodeUTF8(text, &first) == text.size() && isPrivateFunctionKey(first)) {
    text.clear();
  }
  // Marks keys that belong to a composition, including one that has just emptied it, such as
  // BackSpace on the last pre-edit character.
  sendKey(action, e, &translation, &text, hadMarked || hasMarkedText() || filtered_);
}

void TerminalView::keyUp(const KeyInput& e) { sendKey(engine::KeyAction::Release, e, nullptr, nullptr, false); }

void TerminalView::flagsChanged(const KeyInput& e) {
  if (hasMarkedText()) return;
  auto mk = modifierKeyOf(XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(e.keycode), 0, 0));
  if (!mk) return;
  int action = modifierAction(*mk, e.flags);
  sendKey(action ? engine::KeyAction::Press : engine::KeyAction::Release, e, nullptr, nullptr, false);
}

bool TerminalView::sendKey(engine::KeyAction action, const KeyInput& e, const KeyInput* translation,
                           const std::string* text, bool composing) {
  engine::Surface* s = pane_.surface;
  if (!s) return false;
  engine::KeyEvent k = makeKeyEvent(action, e, translation ? translation->flags : e.flags);
  k.composing = composing;
  if (text && !text->empty() && firstUnit(*text) >= 0x20) k.text = text->c_str();
  return s->key(k);
}

// clearWhenEmpty keeps plain typing from sending an empty pre-edit on each key: keyDown passes
// whether there was marked text before.
void TerminalView::syncPreedit(bool clearWhenEmpty) {
  engine::Surface* s = pane_.surface;
  if (!s) return;
  if (!markedText_.empty()) s->preedit(markedText_.data(), markedText_.size());
  else if (clearWhenEmpty) s->preedit(nullptr, 0);
}

void TerminalView::setMarkedText(const std::string& text) {
  markedText_ = text;
  if (!keyTextAccumulator_) syncPreedit(true);
}

void TerminalView::unmarkText() {
  composing_.clear();
  if (markedText_.empty()) return;
  markedText_.clear();
  syncPreedit(true);
}

// Committed text replaces the composition, so the marked text goes first. During keyDown the text
// is collected and sent as key events; otherwise it goes straight to the surface.
void TerminalView::insertText(const std::string& text) {
  unmarkText();
  if (keyTextAccumulator_) {
    keyTextAccumulator_->push_back(text);
  } else if (pane_.surface && !text.empty()) {
    pane_.surface->text(text.data(), text.size());
  }
}

// Runs a press and a release without an X event, so the input method is bypassed and the given
// characters are used. As in handleKey, a shortcut that took the press does not hold back the
// release.
void TerminalView::simulateKey(uint32_t keycode, const std::string& characters, const std::string& unmodified,
                               uint64_t flags) {
  makeFirstResponder();
  KeyInput down;
  down.type = KeyInput::kDown;
  down.keycode = keycode;
  down.flags = flags;
  down.characters = characters;
  down.charactersIgnoringModifiers = unmodified;
  bool used = (flags & (kFlagControl | kFlagCommand)) && performKeyEquivalent(down);
  // The window hands the rest to its first responder, this view when it
  // could take the keyboard.
  if (!used && pane_.focused) keyDown(down);
  KeyInput up = down;
  up.type = KeyInput::kUp;
  if (pane_.focused) keyUp(up);
}

}  // namespace lumvane::views

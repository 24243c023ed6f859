#include "screen/keys.h"

#include <vector>

#include "screen/cp437.h"

namespace melvora::screen {
namespace {

bool isParam(unsigned char c) {
  return c >= 0x20 && c <= 0x3F;
}  // parameters, intermediates
bool isFinal(unsigned char c) {
  return c >= 0x40 && c <= 0x7E;
}

// Parameters of a control sequence: "5;5" -> {5, 5}; the first sub-parameter of each
// ("13;5:1" -> {13, 5}), the second of the modifier field (the kitty event type) apart.
struct Params {
  std::vector<int> v;
  int event = 1;      // 1 press, 2 repeat, 3 release
  bool priv = false;  // "<", "=", ">" or "?" first: a report or a mouse event, not a key
  int at(std::size_t i, int dflt) const { return i < v.size() && v[i] > 0 ? v[i] : dflt; }
};

Params parse(std::string_view s) {
  Params p;
  if (!s.empty() && s[0] >= '<' && s[0] <= '?') p.priv = true;
  int field = 0, sub = 0;
  long cur = -1;
  auto flush = [&] {
    if (sub == 0) p.v.push_back(cur < 0 ? 0 : static_cast<int>(cur));
    if (field == 1 && sub == 1 && cur > 0) p.event = static_cast<int>(cur);
    cur = -1;
  };
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      cur = (cur < 0 ? 0 : cur) * 10 + (c - '0');
      if (cur > 0x7FFFFFF) cur = 0x7FFFFFF;  // garbage stays garbage, without overflow
    } else if (c == ';') {
      flush();
      ++field, sub = 0;
    } else if (c == ':') {
      flush();
      ++sub;
    }
  }
  flush();
  return p;
}

// A named key with a modifier parameter. Modifiers the program has no key for are dropped:
// Shift-Up is Up.
Key modify(Key base, int mods) {
  const int m = mods > 1 ? mods - 1 : 0;
  if (m & 4) {
    switch (base) {
      case K_PGUP:
      case K_HOME:  // the alternate where the terminal keeps Ctrl-PgUp for its tabs
        return K_CTRL_PGUP;
      case K_PGDN:
      case K_END:
        return K_CTRL_PGDN;
      case K_LEFT:
        return K_CTRL_LEFT;
      case K_RIGHT:
        return K_CTRL_RIGHT;
      default:
        break;
    }
  }
  if (m & 1) {
    if (base == K_F1) return K_SHIFT_F1;
    if (base == K_TAB) return K_SHIFT_TAB;
  }
  return base;
}

// The kitty protocol's numbers for the keypad's keys.
std::optional<Key> kittyKeypad(std::uint32_t code) {
  if (code >= 57399 && code <= 57408) return static_cast<Key>('0' + (code - 57399));
  switch (code) {
    case 57409:
      return '.';
    case 57410:
      return '/';
    case 57411:
      return '*';
    case 57412:
      return '-';
    case 57413:
      return '+';
    case 57414:
      return K_ENTER;
    case 57415:
      return '=';
    case 57416:
      return ',';
    case 57417:
      return K_LEFT;
    case 57418:
      return K_RIGHT;
    case 57419:
      return K_UP;
    case 57420:
      return K_DOWN;
    case 57421:
      return K_PGUP;
    case 57422:
      return K_PGDN;
    case 57423:
      return K_HOME;
    case 57424:
      return K_END;
    case 57425:
      return K_INS;
    case 57426:
      return K_DEL;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<Key> keyFromCode(std::uint32_t code, int mods) {
  const int m = mods > 1 ? mods - 1 : 0;
  const bool shift = m & 1, alt = m & 2, ctrl = m & 4;
  if (alt) return std::nullopt;  // the program has no Alt keys
  switch (code) {
    case 13:
      return ctrl ? K_CTRL_ENTER : K_ENTER;
    case 10:
      return K_CTRL_ENTER;  // Ctrl-J: what every terminal sends for Ctrl-Enter's place
    case 27:
      return ctrl ? K_CTRL_ESC : K_ESC;
    case 17:
      return K_CTRL_ESC;  // Ctrl-Q: the same for Ctrl-Esc
    case 9:
      return shift ? K_SHIFT_TAB : K_TAB;
    case 8:
    case 127:
      return K_BACKSPACE;
    default:
      break;
  }
  if (ctrl) {
    // Ctrl with a letter, as the protocols report it: the control byte it stands for.
    if ((code >= '@' && code <= '_') || (code >= 'a' && code <= 'z'))
      return keyFromCode(code & 0x1F, 1);
    return std::nullopt;
  }
  if (code < 0x20) return std::nullopt;  // other control bytes mean nothing here
  if (auto k = kittyKeypad(code)) return k;
  if (code >= 0xE000 && code <= 0xF8FF) return std::nullopt;  // the protocols' other keys
  if (code > 0x10FFFF) return std::nullopt;
  if (auto b = fromCodepoint(static_cast<char32_t>(code))) return static_cast<Key>(*b);
  return K_UNMAPPABLE;
}

void KeyDecoder::addSequence(std::string_view seq, Key k) {
  if (seq.size() < 2 || seq[0] != '\x1b' || seq.size() > kMaxSequence) return;
  extra_[std::string(seq)] = k;
}

void KeyDecoder::add(std::string_view bytes) {
  for (char c : bytes) add(static_cast<std::uint8_t>(c));
}

void KeyDecoder::add(std::uint8_t byte) {
  if (skipping_) {
    if (isFinal(byte)) {
      skipping_ = false;
      return;
    }
    if (isParam(byte)) return;
    skipping_ = false;  // not part of a sequence after all: decode it
  }
  buf_ += static_cast<char>(byte);
  while (!buf_.empty() && step(false) == Step::Done) {
  }
}

void KeyDecoder::timeout() {
  skipping_ = false;
  while (!buf_.empty()) step(true);
}

std::optional<Key> KeyDecoder::next() {
  if (keys_.empty()) return std::nullopt;
  Key k = keys_.front();
  keys_.pop_front();
  return k;
}

void KeyDecoder::emit(std::optional<Key> k) {
  if (k && *k != K_NONE) keys_.push_back(*k);
}

void KeyDecoder::dropFront(std::size_t n) {
  buf_.erase(0, n);
}

KeyDecoder::Step KeyDecoder::step(bool flush) {
  const auto b0 = static_cast<unsigned char>(buf_[0]);

  if (b0 != 0x1B) {
    if (b0 < 0x80) {
      emit(keyFromCode(b0, 1));
      dropFront(1);
      return Step::Done;
    }
    const std::size_t len = utf8Length(b0);
    if (len == 0) {
      emit(K_UNMAPPABLE);
      dropFront(1);
      return Step::Done;
    }
    for (std::size_t i = 1; i < buf_.size() && i < len; ++i) {
      if ((static_cast<unsigned char>(buf_[i]) & 0xC0) != 0x80) {
        emit(K_UNMAPPABLE);  // cut short by another key
        dropFront(i);
        return Step::Done;
      }
    }
    if (buf_.size() < len) {
      if (!flush) return Step::Wait;
      emit(K_UNMAPPABLE);
      buf_.clear();
      return Step::Done;
    }
    auto ch = decodeUtf8(std::string_view(buf_).substr(0, len));
    emit(ch ? keyFromCode(ch->cp, 1) : K_UNMAPPABLE);
    dropFront(len);
    return Step::Done;
  }

  // The running terminal's own sequences first, where one is complete and no longer one
  // could still follow.
  if (!extra_.empty() && buf_.size() > 1) {
    auto it = extra_.lower_bound(buf_);
    const bool exact = it != extra_.end() && it->first == buf_;
    auto after = exact ? std::next(it) : it;
    const bool longer = after != extra_.end() && after->first.starts_with(buf_);
    if (exact && !longer) {
      emit(it->second);
      buf_.clear();
      return Step::Done;
    }
  }

  if (buf_.size() == 1) {
    if (!flush) return Step::Wait;
    emit(K_ESC);
    buf_.clear();
    return Step::Done;
  }

  const auto b1 = static_cast<unsigned char>(buf_[1]);
  if (b1 != '[' && b1 != 'O') {
    // Esc, then a key typed quickly (or Alt with a key, which the program has no use for):
    // both keys, so that nothing typed is lost.
    emit(K_ESC);
    dropFront(1);
    return Step::Done;
  }

  std::size_t start = 2;
  if (b1 == '[' && buf_.size() > 2 && buf_[2] == '[') {
    // The Linux console's F1-F5: Esc [ [ A..E.
    if (buf_.size() < 4) {
      if (!flush) return Step::Wait;
      buf_.clear();
      return Step::Done;
    }
    const char f = buf_[3];
    if (f >= 'A' && f <= 'E') emit(static_cast<Key>(K_F1 + (f == 'A' ? 0 : f - 'A' + 1)));
    dropFront(4);
    return Step::Done;
  }
  for (std::size_t i = start; i < buf_.size(); ++i) {
    const auto c = static_cast<unsigned char>(buf_[i]);
    if (isParam(c)) continue;
    if (isFinal(c)) {
      std::string_view seq(buf_.data(), i + 1);
      auto it = extra_.find(seq);
      if (it != extra_.end()) {
        emit(it->second);
      } else {
        std::string_view params = seq.substr(2, i - 2);
        emit(b1 == '[' ? csiKey(params, static_cast<char>(c))
                       : ss3Key(params, static_cast<char>(c)));
      }
      dropFront(i + 1);
      return Step::Done;
    }
    // A byte that cannot be part of a sequence: what came before is garbage.
    dropFront(i);
    return Step::Done;
  }
  if (buf_.size() >= kMaxSequence) {
    skipping_ = true;
    buf_.clear();
    return Step::Done;
  }
  if (!flush) return Step::Wait;
  buf_.clear();  // cut short: Alt-[ or Alt-O, or a sequence that never ended
  return Step::Done;
}

namespace {
// Keys named by their final letter alone, the same after CSI and after SS3.
std::optional<Key> letterKey(char final) {
  switch (final) {
    case 'A':
      return K_UP;
    case 'B':
      return K_DOWN;
    case 'C':
      return K_RIGHT;
    case 'D':
      return K_LEFT;
    case 'H':
      return K_HOME;
    case 'F':
      return K_END;
    case 'P':
      return K_F1;
    case 'Q':
      return K_F2;
    case 'R':
      return K_F3;
    case 'S':
      return K_F4;
    default:
      return std::nullopt;
  }
}
}  // namespace

std::optional<Key> KeyDecoder::csiKey(std::string_view params, char final) const {
  const Params p = parse(params);
  if (p.priv || p.event == 3) return std::nullopt;
  int mods = p.at(1, 1);
  if (auto k = letterKey(final)) return modify(*k, mods);
  switch (final) {
    case 'Z':
      return K_SHIFT_TAB;
    case 'u':
      return keyFromCode(static_cast<std::uint32_t>(p.at(0, 0)), mods);
    case '~':
      break;
    case '^':
      break;  // rxvt: the key with Ctrl
    default:
      return std::nullopt;
  }
  if (final == '^') mods = 5;
  const int n = p.at(0, 0);
  switch (n) {
    case 1:
    case 7:
      return modify(K_HOME, mods);
    case 2:
      return modify(K_INS, mods);
    case 3:
      return modify(K_DEL, mods);
    case 4:
    case 8:
      return modify(K_END, mods);
    case 5:
      return modify(K_PGUP, mods);
    case 6:
      return modify(K_PGDN, mods);
    case 11:
      return modify(K_F1, mods);
    case 12:
      return modify(K_F2, mods);
    case 13:
      return modify(K_F3, mods);
    case 14:
      return modify(K_F4, mods);
    case 15:
      return modify(K_F5, mods);
    case 17:
      return modify(K_F6, mods);
    case 18:
      return modify(K_F7, mods);
    case 19:
      return modify(K_F8, mods);
    case 20:
      return modify(K_F9, mods);
    case 21:
      return modify(K_F10, mods);
    case 25:
      return mods == 1 ? std::optional<Key>(K_SHIFT_F1) : std::nullopt;  // Linux console
    case 27:  // xterm's modifyOtherKeys: CSI 27 ; mods ; code ~
      if (p.v.size() >= 3) return keyFromCode(static_cast<std::uint32_t>(p.at(2, 0)), mods);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<Key> KeyDecoder::ss3Key(std::string_view params, char final) const {
  // Some terminals put the modifier right after the O: Esc O 2 P is Shift-F1.
  const Params p = parse(params);
  const int mods = p.v.size() >= 2 ? p.at(1, 1) : p.at(0, 1);
  if (auto k = letterKey(final)) return modify(*k, mods);
  switch (final) {
    case 'M':
      return K_ENTER;  // the keypad's Enter in application mode
    default:
      return std::nullopt;
  }
}

}  // namespace melvora::screen

// The key decoder: terminal bytes in, named keys out. It has no clock and no file
// descriptor: the terminal feeds it bytes, tells it when the escape delay has passed, and
// takes the keys. A lone Esc is only known to be one when that delay passes with nothing
// after it, so tests decide it exactly as a terminal does.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "screen/screen.h"

namespace melvora::screen {

// A typed character with no code page 437 byte: the terminal refuses it with a beep.
constexpr Key K_UNMAPPABLE = -1;

class KeyDecoder {
 public:
  KeyDecoder() = default;

  // Teaches the decoder one of the running terminal's own sequences (from terminfo). It wins
  // over the built-in meaning of the same sequence. Only Esc-led sequences are kept: single
  // bytes mean the same on every terminal.
  void addSequence(std::string_view seq, Key k);

  void add(std::uint8_t byte);
  void add(std::string_view bytes);
  // The escape delay passed with no new byte: a waiting Esc is a lone Esc, and a sequence
  // or character cut short is dropped.
  void timeout();
  std::optional<Key> next();

  // Bytes are waiting for more (an Esc, a sequence or a character begun): the caller should
  // call timeout() if nothing arrives within the escape delay.
  bool pending() const { return !buf_.empty() || skipping_; }

  // Longest sequence kept; a longer one is swallowed up to its end.
  static constexpr std::size_t kMaxSequence = 64;

 private:
  enum class Step { Wait, Done };
  Step step(bool flush);
  void emit(std::optional<Key> k);
  void dropFront(std::size_t n);
  std::optional<Key> csiKey(std::string_view params, char final) const;
  std::optional<Key> ss3Key(std::string_view params, char final) const;

  std::string buf_;
  bool skipping_ = false;  // inside an over-long control sequence, dropping to its end
  std::deque<Key> keys_;
  std::map<std::string, Key, std::less<>> extra_;
};

// Meaning of a control byte or a key code of the extended keyboard protocols: the code
// (a Unicode code point, or 13 Enter, 27 Esc, 9 Tab, 127 Backspace) with xterm's modifier
// parameter (1 + shift 1 + alt 2 + ctrl 4; 0 or 1 for none). Exposed for the tests.
std::optional<Key> keyFromCode(std::uint32_t code, int mods);

}  // namespace melvora::screen

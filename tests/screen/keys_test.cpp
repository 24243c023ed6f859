#include "screen/keys.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace melvora::screen {
namespace {

std::string show(std::string_view bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    if (c == 0x1B) {
      s += "\\e";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

// All keys the bytes decode to, the escape delay passing at the end.
std::vector<Key> decode(std::string_view bytes, KeyDecoder d = {}) {
  d.add(bytes);
  d.timeout();
  std::vector<Key> keys;
  while (auto k = d.next()) keys.push_back(*k);
  return keys;
}

struct Case {
  const char* bytes;
  std::vector<Key> keys;
};

TEST(KeyDecoder, SequencesOfTheTerminals) {
  const Case cases[] = {
      // plain bytes
      {"a", {'a'}},
      {"\r", {K_ENTER}},
      {"\t", {K_TAB}},
      {"\x7f", {K_BACKSPACE}},
      {"\x08", {K_BACKSPACE}},
      {"\n", {K_CTRL_ENTER}},  // Ctrl-J
      {"\x11", {K_CTRL_ESC}},  // Ctrl-Q
      {"\x01\x03\x1a", {}},    // other control bytes mean nothing
      {"\x1b", {K_ESC}},
      // arrows, normal and application mode, and with modifiers
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {K_UP, K_DOWN, K_RIGHT, K_LEFT}},
      {"\x1bOA\x1bOB\x1bOC\x1bOD", {K_UP, K_DOWN, K_RIGHT, K_LEFT}},
      {"\x1b[1;2A", {K_UP}},
      {"\x1b[1;5D\x1b[1;5C", {K_CTRL_LEFT, K_CTRL_RIGHT}},
      // Home and End in their many forms
      {"\x1b[H\x1bOH\x1b[1~\x1b[7~", {K_HOME, K_HOME, K_HOME, K_HOME}},
      {"\x1b[F\x1bOF\x1b[4~\x1b[8~", {K_END, K_END, K_END, K_END}},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {K_INS, K_DEL, K_PGUP, K_PGDN}},
      // Ctrl-PgUp/PgDn and the Ctrl-Home/End alternates
      {"\x1b[5;5~\x1b[6;5~", {K_CTRL_PGUP, K_CTRL_PGDN}},
      {"\x1b[1;5H\x1b[1;5F", {K_CTRL_PGUP, K_CTRL_PGDN}},
      {"\x1b[5^\x1b[6^\x1b[7^\x1b[8^", {K_CTRL_PGUP, K_CTRL_PGDN, K_CTRL_PGUP, K_CTRL_PGDN}},
      // function keys: xterm, VT220, the Linux console
      {"\x1bOP\x1bOQ\x1bOR\x1bOS", {K_F1, K_F2, K_F3, K_F4}},
      {"\x1b[11~\x1b[12~\x1b[15~\x1b[17~\x1b[21~", {K_F1, K_F2, K_F5, K_F6, K_F10}},
      {"\x1b[[A\x1b[[B\x1b[[E", {K_F1, K_F2, K_F5}},
      {"\x1b[23~\x1b[24~", {}},  // F11, F12: not the program's keys
      // Shift-F1 and Shift-Tab
      {"\x1b[1;2P\x1b[11;2~\x1bO2P\x1b[25~", {K_SHIFT_F1, K_SHIFT_F1, K_SHIFT_F1, K_SHIFT_F1}},
      {"\x1b[Z", {K_SHIFT_TAB}},
      // kitty's protocol: Ctrl-Enter, Ctrl-Esc, Esc, and keys that turn into the alternates
      {"\x1b[13;5u\x1b[27;5u\x1b[27u\x1b[13u", {K_CTRL_ENTER, K_CTRL_ESC, K_ESC, K_ENTER}},
      {"\x1b[106;5u\x1b[113;5u", {K_CTRL_ENTER, K_CTRL_ESC}},  // Ctrl-J, Ctrl-Q
      {"\x1b[9;2u\x1b[127u", {K_SHIFT_TAB, K_BACKSPACE}},
      {"\x1b[13;5:1u\x1b[13;5:3u", {K_CTRL_ENTER}},                 // the release is no key
      {"\x1b[57414u\x1b[57419u\x1b[57399u", {K_ENTER, K_UP, '0'}},  // keypad
      {"\x1b[97;3u\x1b[57441;2u", {}},                              // Alt-a, a lone Shift
      {"\x1b[233u", {0x82}},                                        // é, as a code point
      // xterm's modifyOtherKeys
      {"\x1b[27;5;13~\x1b[27;5;27~", {K_CTRL_ENTER, K_CTRL_ESC}},
      {"\x1b[27;5;106~\x1b[27;5;113~\x1b[27;2;9~", {K_CTRL_ENTER, K_CTRL_ESC, K_SHIFT_TAB}},
      // UTF-8 typed characters become their byte
      {"é½╔", {0x82, 0xAB, 0xC9}},
      {"a€b", {'a', K_UNMAPPABLE, 'b'}},
      {"\xff", {K_UNMAPPABLE}},
      {"\xc3", {K_UNMAPPABLE}},  // cut short by the escape delay
      {"\xc3"
       "a",
       {K_UNMAPPABLE, 'a'}},  // cut short by another key
      // Esc, then something
      {"\x1b\x1b", {K_ESC, K_ESC}},
      {"\x1b\x1b[A", {K_ESC, K_UP}},
      // Esc and a key typed fast (or Alt and a key): both keys, nothing lost
      {"\x1b"
       "a\x1b\r\x1b\x7f",
       {K_ESC, 'a', K_ESC, K_ENTER, K_ESC, K_BACKSPACE}},
      {"\x1b\xc3\xa9", {K_ESC, 0x82}},
      // garbage is swallowed whole and the keys around it survive
      {"x\x1b[99;99;99Zy", {'x', K_SHIFT_TAB, 'y'}},
      {"x\x1b[1;2;3;4;5;6;7;8;9;10qy", {'x', 'y'}},
      {"x\x1b[?1;2cy", {'x', 'y'}},          // a device report
      {"x\x1b[<0;10;5My", {'x', 'y'}},       // a mouse click
      {"x\x1b[200~y", {'x', 'y'}},           // paste bracket
      {"x\x1b[12\ry", {'x', K_ENTER, 'y'}},  // sequence broken by a control byte
      {"x\x1b[", {'x'}},                     // cut short
      {"x\x1bO", {'x'}},
      {"\x1b[99999999999999999999u", {}},  // absurd number
      {"\x1b[1114112u", {}},               // past Unicode
      {"\x1bOZ\x1b[y", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes), c.keys) << show(c.bytes);
  }
}

TEST(KeyDecoder, LoneEscWaitsForTheDelay) {
  KeyDecoder d;
  d.add(0x1B);
  EXPECT_TRUE(d.pending());
  EXPECT_EQ(d.next(), std::nullopt);  // could still become a sequence
  d.add('[');
  EXPECT_EQ(d.next(), std::nullopt);
  d.add('A');
  EXPECT_EQ(d.next(), K_UP);
  EXPECT_FALSE(d.pending());

  d.add(0x1B);
  d.timeout();
  EXPECT_EQ(d.next(), K_ESC);
  EXPECT_FALSE(d.pending());
  EXPECT_EQ(d.next(), std::nullopt);
}

TEST(KeyDecoder, BytesArriveOneAtATime) {
  // Keys split across reads decode as when they come together.
  const std::string all = "\x1b[13;5u\xe2\x95\x94\x1b[1;5H\x1bOPq";
  KeyDecoder d;
  std::vector<Key> keys;
  for (char c : all) {
    d.add(static_cast<std::uint8_t>(c));
    while (auto k = d.next()) keys.push_back(*k);
  }
  EXPECT_EQ(keys, (std::vector<Key>{K_CTRL_ENTER, 0xC9, K_CTRL_PGUP, K_F1, 'q'}));
}

TEST(KeyDecoder, OverlongSequenceIsSwallowedToItsEnd) {
  std::string s = "a\x1b[" + std::string(500, '1') + "~b";
  EXPECT_EQ(decode(s), (std::vector<Key>{'a', 'b'}));
  // A sequence never ended is dropped at the first byte that cannot belong to it.
  s = "\x1b[" + std::string(300, ';') + "\rc";
  EXPECT_EQ(decode(s), (std::vector<Key>{K_ENTER, 'c'}));
}

TEST(KeyDecoder, TerminalsOwnSequencesWin) {
  KeyDecoder d;
  d.addSequence("\x1b[23~", K_SHIFT_F1);  // where F11 means Shift-F1
  d.addSequence("\x1b[2$", K_INS);        // an unusual last byte
  d.addSequence("\x1b[24~", K_NONE);      // known, and no key of ours
  d.addSequence("x", K_F9);               // not Esc-led: ignored
  EXPECT_EQ(decode("\x1b[23~\x1b[2$\x1b[24~x\x1b[A", d),
            (std::vector<Key>{K_SHIFT_F1, K_INS, 'x', K_UP}));
}

TEST(KeyDecoder, RandomBytesNeverCrashOrStick) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 40);
  const char* alphabet = "\x1b[O;0123456789~uABCDHPZ:<?\r\n\xc3\xe2\x95";
  for (int round = 0; round < 3000; ++round) {
    KeyDecoder d;
    int n = len(rng);
    for (int i = 0; i < n; ++i) {
      int r = byte(rng);
      d.add(static_cast<std::uint8_t>(r < 128 ? alphabet[r % 26] : r));
      while (d.next()) {
      }
    }
    d.timeout();
    while (d.next()) {
    }
    ASSERT_FALSE(d.pending());
    // After any garbage the decoder still reads a clean key.
    d.add("\x1b[B");
    ASSERT_EQ(d.next(), K_DOWN) << "round " << round;
  }
}

}  // namespace
}  // namespace melvora::screen

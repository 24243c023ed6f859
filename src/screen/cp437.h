// Code page 437: the byte of every cell and record text, and its glyph on a UTF-8 terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace melvora::screen {

// UTF-8 of the byte's glyph, for all 256 bytes. Control bytes get their pictures
// (0x01 is a smiling face, 0x7F a house), 0x00 a blank, so none of them ever reaches a
// terminal as a control character.
const char* glyph(std::uint8_t b);

// Every byte as its glyph.
std::string toUtf8(std::string_view cp437);

// The byte whose glyph is c. ASCII (including the control characters) maps to itself.
std::optional<std::uint8_t> fromCodepoint(char32_t c);

// UTF-8 text to code page 437; nullopt when the text is not UTF-8 or a character has no byte
// (then *bad, if given, is the byte offset of the first such character).
std::optional<std::string> fromUtf8(std::string_view utf8, std::size_t* bad = nullptr);

// Length of the UTF-8 character a lead byte starts; 0 for a byte that cannot lead one (ASCII,
// a continuation byte, an overlong lead, or one past U+10FFFF).
std::size_t utf8Length(unsigned char b);

// Decodes one UTF-8 character at the start of s: its code point and length, or nullopt when
// s does not start with a complete, well-formed character (overlong, surrogate, > U+10FFFF).
struct Utf8Char {
  char32_t cp;
  std::size_t len;
};
std::optional<Utf8Char> decodeUtf8(std::string_view s);
// Whether s is well-formed UTF-8 throughout.
bool validUtf8(std::string_view s);

}  // namespace melvora::screen

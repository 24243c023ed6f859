#include "companions/fit.h"

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

#include "companions/common.h"
#include "screen/cp437.h"

namespace melvora::companions {

namespace {

// The transliterators are costly to build: made once, on first use, and kept for the life of
// the program; one caller at a time uses them.
struct Rules {
  std::unique_ptr<icu::Transliterator> toLatin, toAscii;
  const icu::Normalizer2* nfc = nullptr;
  std::mutex use;
};

Rules& rules() {
  static Rules r;
  static std::once_flag made;
  std::call_once(made, [] {
    Rules& out = r;
    UErrorCode e = U_ZERO_ERROR;
    out.toLatin.reset(icu::Transliterator::createInstance("Any-Latin", UTRANS_FORWARD, e));
    if (U_FAILURE(e)) out.toLatin.reset();
    e = U_ZERO_ERROR;
    out.toAscii.reset(icu::Transliterator::createInstance("Latin-ASCII", UTRANS_FORWARD, e));
    if (U_FAILURE(e)) out.toAscii.reset();
    e = U_ZERO_ERROR;
    out.nfc = icu::Normalizer2::getNFCInstance(e);
    if (U_FAILURE(e)) out.nfc = nullptr;
  });
  return r;
}

std::optional<std::uint8_t> byteOf(char32_t cp) {
  auto b = screen::fromCodepoint(cp);
  // The glyph of a control byte (☺, ⌂) is no letter: it would put the control in the record.
  if (b && (*b < 32 || *b == 0x7F) && cp >= 32) return std::nullopt;
  return b;
}

std::string utf8Of(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// A run of characters the code page lacks, in code page 437.
std::string nearest(const icu::UnicodeString& run) {
  Rules& r = rules();
  std::lock_guard<std::mutex> lock(r.use);
  icu::UnicodeString latin = run;
  if (r.toLatin) r.toLatin->transliterate(latin);
  std::string out;
  for (int32_t i = 0; i < latin.length();) {
    const UChar32 cp = latin.char32At(i);
    i += U16_LENGTH(cp);
    if (auto b = byteOf(static_cast<char32_t>(cp))) {
      out += static_cast<char>(*b);
      continue;
    }
    // A Latin letter the code page lacks: without its marks, or spelt out (Æ has a byte,
    // Œ becomes OE).
    icu::UnicodeString one(cp);
    if (r.toAscii) r.toAscii->transliterate(one);
    if (one.length() == 0) continue;  // a mark alone
    for (int32_t j = 0; j < one.length();) {
      const UChar32 c = one.char32At(j);
      j += U16_LENGTH(c);
      auto b = byteOf(static_cast<char32_t>(c));
      out += b ? static_cast<char>(*b) : '?';
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> fitCp437(std::string_view utf8, std::vector<std::string>* changed) {
  if (auto plain = screen::fromUtf8(utf8)) return plain;
  for (std::size_t i = 0; i < utf8.size();) {  // only text that is UTF-8 is fitted
    auto ch = screen::decodeUtf8(utf8.substr(i));
    if (!ch) return std::nullopt;
    i += ch->len;
  }
  // Composed first, so that a letter typed with a combining mark finds its byte (a + ́ is á).
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  if (const icu::Normalizer2* nfc = rules().nfc) {
    UErrorCode e = U_ZERO_ERROR;
    icu::UnicodeString composed = nfc->normalize(text, e);
    if (U_SUCCESS(e)) text = composed;
  }
  std::string out;
  icu::UnicodeString run;
  auto endRun = [&] {
    if (run.isEmpty()) return;
    const std::string fitted = nearest(run);
    if (changed)
      changed->push_back("\"" + shown(utf8Of(run)) + "\" as \"" + shown(toUtf8(fitted)) + "\"");
    out += fitted;
    run.remove();
  };
  for (int32_t i = 0; i < text.length();) {
    const UChar32 cp = text.char32At(i);
    i += U16_LENGTH(cp);
    if (auto b = byteOf(static_cast<char32_t>(cp))) {
      endRun();
      out += static_cast<char>(*b);
    } else {
      run.append(cp);
    }
  }
  endRun();
  return out;
}

}  // namespace melvora::companions

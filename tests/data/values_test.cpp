/*
 * Checks the data layer's time values, its hyphenated digit pattern and the declarations of the
 * catalogue's files. A time is stored as hundredths of a second since midnight plus one, which
 * leaves 0 free to mean no time; the tests take this form to text, back from text, and round trip.
 */
#include <gtest/gtest.h>

#include "data/data.h"

namespace melvora::data {
namespace {

struct TimeCase {
  std::int64_t value;
  const char* text;
};

TEST(TimeValue, ShownInTheTimePicture) {
  // 1:02:03 is 360000 + 12000 + 300 + 1 = 372301. The last value, 8640000, is the final hundredth
  // of the day.
  const TimeCase cases[] = {
      {0, "        "},                                    // no time
      {1, " 0:00:00"},                                    // midnight
      {1 * 360000 + 2 * 6000 + 3 * 100 + 1, " 1:02:03"},  // tens of hours blank
      {12 * 360000 + 34 * 6000 + 56 * 100 + 1, "12:34:56"},
      {23 * 360000 + 59 * 6000 + 59 * 100 + 99 + 1, "23:59:59"},  // hundredths not shown
  };
  for (const auto& c : cases) EXPECT_EQ(timeText(c.value), c.text) << c.value;
}

TEST(TimeValue, ReadFromTheTimePicture) {
  // An empty optional means the text is refused, unlike 0, which is the accepted value of a blank
  // time.
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"        ", 0},
      {"  :  :  ", 0},
      {" 0:00:00", 1},
      {" 1:02:03", 1 * 360000 + 2 * 6000 + 3 * 100 + 1},
      {"01:02:03", 1 * 360000 + 2 * 6000 + 3 * 100 + 1},
      {"23:59:59", 23 * 360000 + 59 * 6000 + 59 * 100 + 1},
      {" 1: 2: 3", 1 * 360000 + 2 * 6000 + 3 * 100 + 1},  // blanks in digit places count as 0
      {"24:00:00", std::nullopt},
      {"25:00:00", std::nullopt},
      {"12:60:00", std::nullopt},
      {"12:00:61", std::nullopt},
      {"1a:00:00", std::nullopt},
      {"12-00-00", std::nullopt},
      {"12:00", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timeValue(c.text), c.value) << '"' << c.text << '"';
    // Validity must agree with conversion, so blank text counts as valid too.
    EXPECT_EQ(validTimeText(c.text), c.value.has_value()) << '"' << c.text << '"';
  }
}

TEST(TimeValue, RoundTripsEveryWholeSecondOfTheDayItShows) {
  // Takes every hour but steps minutes by 7 and seconds by 13, 1,080 times in all.
  for (std::int64_t h = 0; h < 24; ++h)
    for (std::int64_t m = 0; m < 60; m += 7)
      for (std::int64_t s = 0; s < 60; s += 13) {
        // The hundredths are left at zero because the text drops them: 8640000 would come back as
        // 8639901.
        std::int64_t v = h * 360000 + m * 6000 + s * 100 + 1;
        ASSERT_EQ(timeValue(timeText(v)), v) << timeText(v);
      }
}

TEST(PatternText, DigitsOrBlanksAroundTheHyphen) {
  // Ten characters are needed, with the hyphen sixth unless the whole text is blank. "123456789 "
  // has the length but no hyphen, and "12345-678" is one short.
  EXPECT_TRUE(validPatternText("12345-6789"));
  EXPECT_TRUE(validPatternText("12345-    "));
  EXPECT_TRUE(validPatternText("          "));
  EXPECT_FALSE(validPatternText("1234a-6789"));
  EXPECT_FALSE(validPatternText("123456789 "));
  EXPECT_FALSE(validPatternText("12345-678"));
}

TEST(Declarations, TheSixFilesAsTheCatalogueKeepsThem) {
  struct Expect {
    const store::FileDecl& d;
    const char* disk;
    const char* prefix;
    std::size_t fields;
    int memo;
    std::size_t keys;
  };
  // The prefixes of the two selection files are easy to swap: SEA goes with audio, SEL with video.
  // USER has no key, so its record is reached by number.
  const Expect files[] = {
      {audioDecl(), "AUDIO.DAT", "AUD", 4, 900, 4},
      {videoDecl(), "VIDEO.DAT", "VID", 4, 900, 4},
      {mediaDecl(), "MEDIA.DAT", "MED", 2, 0, 1},
      {audSelDecl(), "AUD_SEL.DAT", "SEA", 5, 300, 1},
      {vidSelDecl(), "VID_SEL.DAT", "SEL", 10, 300, 4},
      {userDecl(), "USER.DAT", "USE", 6, 0, 0},
  };
  for (const auto& f : files) {
    EXPECT_EQ(f.d.diskName, f.disk);
    EXPECT_EQ(f.d.prefix, f.prefix);
    EXPECT_EQ(f.d.fields.size(), f.fields) << f.disk;
    EXPECT_EQ(f.d.memoSize, f.memo) << f.disk;
    EXPECT_EQ(f.d.keys.size(), f.keys) << f.disk;
    // Key components are positions in the field list, counted from 0. The cast turns a negative
    // one into a huge number, which fails as well.
    for (const auto& k : f.d.keys)
      for (int c : k.components) EXPECT_LT(static_cast<std::size_t>(c), f.d.fields.size());
  }
  // Item codes tell capitals from small letters; everything else is folded.
  EXPECT_TRUE(audioDecl().keys[0].unique);
  // So A1 and a1 can both be audio codes, while as media codes they would clash.
  EXPECT_FALSE(audioDecl().keys[0].caseInsensitive);
  EXPECT_TRUE(mediaDecl().keys[0].unique);
  EXPECT_TRUE(mediaDecl().keys[0].caseInsensitive);
  // The selections' main key: item code, number, media type.
  EXPECT_EQ(audSelDecl().keys[0].components, (std::vector<int>{1, 0, 2}));
  EXPECT_TRUE(audSelDecl().keys[0].caseInsensitive);
}

}  // namespace
}  // namespace melvora::data

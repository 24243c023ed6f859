#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "companions/render.h"
#include "helpers.h"
#include "support/fault_env.h"

// The font library keeps its caches until the process ends; that is not ours to free.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its unmangled name and ignores leaks whose stack matches the
  // pattern after "leak:".
  return "leak:libfontconfig.so";
}

namespace melvora::companions::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

TEST(Owner, WritesRecordOneAndShowsIt) {
  InDir d;
  auto none = melvora({"owner"});
  EXPECT_EQ(none.status, 0);
  EXPECT_THAT(none.out, HasSubstr("No owner's details yet"));
  auto w = melvora({"owner", "--name", "Ana Müller", "--city", "Springfield", "--state", "IL",
                    "--zip", "62701"});
  ASSERT_EQ(w.status, 0) << w.err;
  // a later change keeps the fields it does not name
  ASSERT_EQ(melvora({"owner", "--zip", "627011234", "--address1", "1 Main St"}).status, 0);
  // The digits went in as 627011234 and come back split five and four with a hyphen.
  auto show = melvora({"owner"});
  EXPECT_EQ(show.out,
            "Name:     Ana Müller\n"
            "Address:  1 Main St\n"
            "City:     Springfield\n"
            "State:    IL\n"
            "ZIP code: 62701-1234\n");
  Station s;
  openAll(s);
  // Two writes leave one record, so the second changed record 1 and did not add another.
  EXPECT_EQ(s.ctx.USER.RECORDS(), 1);
  s.ctx.USER.GET(std::int64_t{1});
  // The stored name is code page 437, where ü is the single byte 81 hex: the name takes ten bytes
  // and the eleventh is the blank that pads the field.
  EXPECT_EQ(s.ctx.USE.NAME.get().substr(0, 11), "Ana M\x81ller ");
  EXPECT_EQ(s.ctx.USE.ZIP.get(), "62701-1234");
}

TEST(Owner, RefusesBadValuesAndWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each value misses narrowly: 46 letters against 45, or 4, 7 and 10 digits where five or nine
  // are taken. "12345 6789" has nine digits but a blank for the hyphen.
  const Case cases[] = {
      {{"--name", std::string(46, 'n')}, "--name is longer than its 45 characters (46)"},
      {{"--state", "N"}, "the state is two letters"},
      {{"--state", "N1"}, "the state is two letters"},
      {{"--zip", "1234"}, "the ZIP code is five digits"},
      {{"--zip", "12345-67"}, "the ZIP code is five digits"},
      {{"--zip", "1234567890"}, "the ZIP code is five digits"},
      {{"--zip", "12345 6789"}, "the ZIP code is five digits"},
      {{"--city", "Kyōto"}, "--city has a character with no code page 437 byte"},
      {{"--nme", "x"}, "unknown option --nme"},
  };
  for (const auto& c : cases) {
    InDir d;
    // A good --name comes first, so a command that stored options as it read them would leave a
    // record for the last check to find.
    std::vector<std::string> args = {"owner", "--name", "Kept"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = melvora(args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(melvora({"owner"}).out, HasSubstr("No owner's details yet")) << c.message;
  }
}

// Two pages as the reports send them: lines end LF CR, pages with a form feed; a frame of
// box characters, a code page 437 letter, a struck-over line.
const std::string kStream =
    "  Report\n\r"
    "\xDA\xC4\xC4\xBF\n\r"
    "\xB3\x82t\xB3  \xCD\xCD\n\r"
    "\xC0\xC4\xC4\xD9\n\r"
    "Total\r     :  3\n\r"
    "\f"
    "Page 2\n\r"
    "\n\r"
    "  end\n\r"
    "\f";

// A change reported failed is not found made afterwards, nor one reported saved missing: from
// the n-th write on every write and cut of a file fails while the syncs go through (a device
// that takes no more writes), at each n in turn.
TEST(Owner, WhatTheCommandSaysIsWhatTheNextOneFinds) {
  long at = 1;
  for (;; ++at) {
    InDir d;
    ASSERT_EQ(melvora({"owner", "--name", "Old Name"}).status, 0);
    auto env = std::make_shared<melvora::testing::FaultEnv>();
    env->failAt = at;
    env->failOnward = true;
    env->spareSyncs = true;
    stationEnv() = env;
    const Result w = melvora({"owner", "--name", "New Name"});
    stationEnv() = nullptr;
    const Result show = melvora({"owner"});
    const std::string what = "writes fail from " + std::to_string(at) + ": " + w.err;
    if (w.status == 0) {
      EXPECT_THAT(show.out, HasSubstr("New Name")) << what;
    } else if (w.err.find("may not be saved") == std::string::npos) {
      EXPECT_THAT(show.out, HasSubstr("Old Name")) << what;
    } else {
      EXPECT_THAT(w.err, HasSubstr("USER.JNL: MAY NOT BE SAVED")) << what;
      EXPECT_THAT(w.err, HasSubstr("run melvora check"));
    }
    if (::testing::Test::HasFailure() || env->mutations < at) break;
  }
  EXPECT_GT(at, 8);
}

TEST(Render, TextIsThePagesAsPrinted) {
  InDir d;
  writeFile("report.prn", kStream);
  // In the Total line the CR goes back to the first column and the five blanks pass over the word
  // without erasing it, so the colon lands in column six. The closing form feed ends page 2 and
  // starts no third page.
  const std::string expected =
      "  Report\n"
      "┌──┐\n"
      "│ét│  ══\n"
      "└──┘\n"
      "Total:  3\n"
      "\f"
      "Page 2\n"
      "\n"
      "  end\n";
  auto r = melvora({"render", "report.prn", "--text"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(melvora({"render", "-"}, kStream).out, expected);
  // a bare LF also starts a line; control bytes and printer escapes leave no ink
  EXPECT_EQ(pagesText(layOut("a\nb\x1b"
                             "E\x07x\tz")),
            "a\nbx      z\n");
  EXPECT_EQ(layOut("").size(), 1u);
  EXPECT_EQ(melvora({"render", "missing.prn"}).status, 2);
}

// Returns what the command writes to standard output. Its exit status is not kept, so a tool that
// fails to run shows only as text that does not match.
std::string shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(Render, PdfHasOnePagePerFormFeedAndItsText) {
  InDir d;
  writeFile("report.prn", kStream);
  auto r = melvora({"render", "report.prn", "--pdf", "report.pdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(shell("pdfinfo report.pdf"), ContainsRegex("Pages: +2\n"));
  std::string text = shell("pdftotext -layout report.pdf -");
  EXPECT_THAT(text, HasSubstr("Report"));
  EXPECT_THAT(text, ContainsRegex("Total: +3"));
  EXPECT_THAT(text, HasSubstr("Page 2"));
  EXPECT_THAT(text, HasSubstr("ét"));
  EXPECT_THAT(text, HasSubstr("end"));
  EXPECT_FALSE(std::filesystem::exists("report.pdf.part"));
  // a PDF that cannot be written leaves nothing behind
  auto bad = melvora({"render", "report.prn", "--pdf", "no/such/dir/x.pdf"});
  // Output that cannot be written gives 1; a missing input file or a bad option gives 2.
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("cannot"));
}

}  // namespace
}  // namespace melvora::companions::testing

namespace melvora::companions::testing {
namespace {

TEST(Commands, EachHasHelpAndUnknownNamesAreLeftToTheCaller) {
  InDir d;
  // Only the first word is compared with the usage line, so "import discogs" needs just "Usage:
  // melvora import".
  const std::vector<std::vector<std::string>> helps = {
      {"owner", "--help"},  {"export", "--help"},
      {"import", "--help"}, {"import", "discogs", "--help"},
      {"check", "--help"},  {"render", "--help"},
      {"find", "--help"},   {"backup", "--help"},
      {"restore", "--help"}};
  for (const auto& h : helps) {
    auto r = melvora(h);
    EXPECT_EQ(r.status, 0) << h[0];
    EXPECT_THAT(r.out, ::testing::StartsWith("Usage: melvora " + h[0])) << h[0];
  }
  // A name that is no command gives -1, which differs from the 2 of a known command called without
  // its arguments.
  EXPECT_EQ(melvora({"frobnicate"}).status, -1);
  EXPECT_EQ(melvora({"export"}).status, 2);
  // nothing was created by asking for help
  EXPECT_TRUE(std::filesystem::is_empty("."));
}

}  // namespace
}  // namespace melvora::companions::testing

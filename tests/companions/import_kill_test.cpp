// An import killed part way: every row it reported added is in the catalogue, and running it
// again adds exactly the rows that are not, reporting the others as duplicates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "helpers.h"

namespace melvora::companions::testing {
namespace {

using ::testing::HasSubstr;

std::set<std::string> addedCodes(const std::string& out) {
  std::set<std::string> codes;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.ends_with(": added")) continue;
    // "row N (line N): added": row N holds code C<N>
    const long row = std::stol(line.substr(4));
    codes.insert("C" + std::to_string(row));
  }
  return codes;
}

std::set<std::string> present() {
  std::set<std::string> codes;
  Station s;
  openAll(s);
  auto& a = s.ctx.AUDIO;
  a.SET(a.key("AUDIO_KEY"));
  for (a.NEXT(); s.ctx.store.ERRORCODE() == 0; a.NEXT()) codes.insert(rtrim(s.ctx.AUD.AUDIO_CODE.get()));
  return codes;
}

// Into an empty table, or one that holds fewer rows than the file and none deleted, the
// import goes by the bulk path: killed, it has reported nothing and leaves the table as before
// or whole. Into one with a deleted record's slot free, by batches: killed, it has reported
// only rows that are there. Either way a run again adds exactly what is missing.
TEST(Import, KilledPartWayReportsOnlyRowsOnDiskAndARunAgainAddsTheRest) {
  const long rows = 40000;
  const struct {
    const char* what;
    int held;  // SEED1.. added first
    bool deleted, bulk;  // the last of them deleted
  } cases[] = {
      {"bulk into an empty table", 0, false, true},
      {"bulk into a table that holds a row", 1, false, true},
      {"batches: a deleted record's slot is free", 2, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InDir d;
    std::string csv = "AUDIO_CODE,TITLE,ARTIST,COMMENT\n";
    for (long i = 2; i < rows + 2; ++i)
      csv += "C" + std::to_string(i) + ",Title " + std::to_string(i) + ",Artist " +
             std::to_string(i % 97) + ",a comment\n";
    writeFile("in.csv", csv);
    {
      Station s;
      openAll(s);
      for (int i = 1; i <= c.held; ++i) addAudio(s, "SEED" + std::to_string(i), "x", "y", "");
      if (c.deleted) {
        s.ctx.AUDIO.CLEAR();
        s.ctx.AUD.AUDIO_CODE.set("SEED" + std::to_string(c.held));
        s.ctx.AUDIO.GET(s.ctx.AUD.AUDIO_KEY);
        s.ctx.AUDIO.DELETE();
        ASSERT_EQ(s.ctx.store.ERRORCODE(), 0);
      }
    }
    const long held = c.held - (c.deleted ? 1 : 0);
    for (int delay : {60, 250}) {
      // Reports go to a file: a pipe that nobody reads would stop the import when full.
      const int outFd = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(outFd, 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(outFd, 1);
        std::vector<std::string> args = {"melvora", "import", "audio", "in.csv"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::cout.setf(std::ios::unitbuf);  // each report reaches the file as it is made
        ::_exit(run(static_cast<int>(args.size()), argv.data()));
      }
      ::close(outFd);
      ::usleep(useconds_t(delay * 1000));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      const std::string out = readFile("out.txt");
      const auto reported = addedCodes(out), there = present();
      for (const auto& c : reported) ASSERT_TRUE(there.count(c)) << c << " was reported added";
      if (c.bulk) {
        EXPECT_TRUE(reported.empty() || reported.size() == std::size_t(rows));
        EXPECT_TRUE(there.size() == std::size_t(held) || there.size() == std::size_t(rows + held))
            << there.size() << ": a bulk load is all or nothing";
      }
      std::printf("%s, killed after %d ms: %zu rows reported, %zu in the catalogue\n", c.what,
                  delay, reported.size(), there.size());
    }
    const auto before = present();
    const long missing = rows + held - long(before.size());
    auto again = melvora({"import", "audio", "in.csv"});
    EXPECT_THAT(again.out, HasSubstr(std::to_string(missing) + " added, " +
                                     std::to_string(rows - missing) + " refused as duplicates"));
    EXPECT_EQ(present().size(), std::size_t(rows + held));
    auto check = melvora({"check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

}  // namespace
}  // namespace melvora::companions::testing

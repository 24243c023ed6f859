// The files the companions write besides the catalogue: -o and the PDF are written whole or
// through to a device or FIFO, never replacing one; the collection import's list beside the
// catalogue is never a link, FIFO or file with another name.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "helpers.h"

namespace melvora::companions::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

struct stat statOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// A character device that works as /dev/null, made here so that a program that replaced it
// would replace only this twin; /dev/null itself where devices cannot be made.
std::string nullDevice() {
  if (::mknod("nulldev", S_IFCHR | 0666, makedev(1, 3)) == 0) return "nulldev";
  return "/dev/null";
}

// Reads a FIFO on a thread of its own until its writer has written and gone, or for at most
// a few seconds when none comes, so that a program that never writes to it cannot hang the
// test.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    thread_ = std::thread([this] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      char buf[4096];
      while (std::chrono::steady_clock::now() < until) {
        pollfd pf{fd_, POLLIN, 0};
        ::poll(&pf, 1, 50);
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) got_.append(buf, std::size_t(n));
        if (n == 0 && !got_.empty()) break;  // the writer has closed it
      }
    });
  }
  std::string take() {
    thread_.join();
    ::close(fd_);
    return got_;
  }

 private:
  int fd_;
  std::thread thread_;
  std::string got_;
};

void seedOne() {
  Station s;
  openAll(s);
  addAudio(s, "A1", "Alpha", "One", "LP", {"memo one"});
}

TEST(Output, ReplacesAFileWholeKeepingItsModeAndWritesThroughADeviceOrFifo) {
  InDir d;
  seedOne();
  const std::string csv = melvora({"export", "audio"}).out;
  ASSERT_THAT(csv, HasSubstr("A1,Alpha,One"));
  {
    SCOPED_TRACE("a file");
    writeFile("out.csv", "old contents\n");
    ::chmod("out.csv", 0640);
    const ino_t was = statOf("out.csv").st_ino;
    ASSERT_EQ(melvora({"export", "audio", "-o", "out.csv"}).status, 0);
    EXPECT_EQ(readFile("out.csv"), csv);
    EXPECT_EQ(statOf("out.csv").st_mode & 07777, 0640u);
    EXPECT_NE(statOf("out.csv").st_ino, was);  // a new file renamed over it, not rewritten
  }
  {
    SCOPED_TRACE("a device");
    const std::string dev = nullDevice();
    const auto r = melvora({"export", "audio", "-o", dev});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISCHR(statOf(dev).st_mode));
  }
  {
    SCOPED_TRACE("a FIFO");
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    FifoReader reader("pipe");
    EXPECT_EQ(melvora({"export", "audio", "-o", "pipe"}).status, 0);
    EXPECT_EQ(reader.take(), csv);
    EXPECT_TRUE(S_ISFIFO(statOf("pipe").st_mode));
  }
  {
    SCOPED_TRACE("links");
    fs::create_directory("elsewhere");
    writeFile("elsewhere/notes.txt", "my notes\n");
    writeFile("elsewhere/report.csv", "last week's\n");
    fs::create_symlink("elsewhere/notes.txt", "planted.csv");
    fs::create_symlink("report.csv", "elsewhere/latest.csv");
    // one in the catalogue's directory is replaced itself, never followed ...
    ASSERT_EQ(melvora({"export", "audio", "-o", "planted.csv"}).status, 0);
    EXPECT_EQ(readFile("elsewhere/notes.txt"), "my notes\n");
    EXPECT_FALSE(fs::is_symlink("planted.csv"));
    EXPECT_EQ(readFile("planted.csv"), csv);
    // ... one elsewhere keeps pointing at the file, which is replaced
    ASSERT_EQ(melvora({"export", "audio", "-o", "elsewhere/latest.csv"}).status, 0);
    EXPECT_TRUE(fs::is_symlink("elsewhere/latest.csv"));
    EXPECT_EQ(readFile("elsewhere/report.csv"), csv);
  }
  // A file of the catalogue is never replaced, under any name.
  fs::create_symlink("AUDIO.DAT", "audio-link");
  for (const char* name : {"AUDIO.DAT", "audio-link", "DISCOGS.LST"}) {
    SCOPED_TRACE(name);
    writeFile(COLLECTION_LIST, "1 1\n");
    const std::string was = readFile(name);
    const auto r = melvora({"export", "audio", "-o", name});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("is the catalogue's"));
    EXPECT_EQ(readFile(name), was);
  }
  EXPECT_EQ(melvora({"render", "-", "--pdf", "AUDIO.K01"}, "x\n").status, 2);
  EXPECT_EQ(melvora({"check"}).status, 0);
  // Nothing is left beside them.
  for (const auto& e : fs::recursive_directory_iterator("."))
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".part"))) << e.path();
}

TEST(Render, PdfReplacesAFileWholeKeepingItsModeAndWritesThroughADevice) {
  InDir d;
  writeFile("out.pdf", "old");
  ::chmod("out.pdf", 0600);
  ASSERT_EQ(melvora({"render", "-", "--pdf", "out.pdf"}, "page one\f page two\n").status, 0);
  EXPECT_THAT(readFile("out.pdf"), StartsWith("%PDF"));
  EXPECT_EQ(statOf("out.pdf").st_mode & 07777, 0600u);
  const std::string dev = nullDevice();
  const auto r = melvora({"render", "-", "--pdf", dev}, "page one\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISCHR(statOf(dev).st_mode));
}

// A made-up collection export of one release.
const char* const kCollection =
    "Catalog#,Artist,Title,Label,Format,Rating,Released,release_id,CollectionFolder,"
    "Date Added,Collection Media Condition,Collection Sleeve Condition,Collection Notes\n"
    "CD-9,Kasper Brio,Quiet Rooms,Harbour,\"CD, Album\",,2001,1002,Uncategorized,"
    "2020-01-03 10:00:00,,,\n";

TEST(CollectionList, ALinkFifoOrFileWithAnotherNameIsRefusedAndNothingElseChanges) {
  struct Case {
    const char* what;
    void (*plant)(const std::string& outside);
    const char* says;
  } cases[] = {
      {"a link", [](const std::string& o) { fs::create_symlink(o, COLLECTION_LIST); },
       "is a link"},
      {"a FIFO", [](const std::string&) { ::mkfifo(COLLECTION_LIST, 0600); },
       "is not a regular file"},
      {"a second name", [](const std::string& o) { fs::create_hard_link(o, COLLECTION_LIST); },
       "has other hard links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InDir d;
    seedOne();
    writeFile("collection.csv", kCollection);
    fs::create_directory("elsewhere");
    const std::string outside = (d.path() / "elsewhere" / "list").string();
    writeFile(outside, "7 1\n");
    c.plant(outside);
    // A FIFO must not hold the import up: no reader or writer ever comes.
    const auto r = melvora({"import", "discogs", "collection.csv", "--quiet"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr(std::string(COLLECTION_LIST) + " " + c.says));
    EXPECT_THAT(melvora({"export", "audio"}).out, Not(HasSubstr("Quiet Rooms")));
    const auto b = melvora({"backup", "copy"});
    EXPECT_NE(b.status, 0);
    EXPECT_THAT(b.err, HasSubstr(COLLECTION_LIST));
    EXPECT_FALSE(fs::exists("copy/" + std::string(COLLECTION_LIST)));
    EXPECT_EQ(readFile(outside), "7 1\n");
  }
}

}  // namespace
}  // namespace melvora::companions::testing

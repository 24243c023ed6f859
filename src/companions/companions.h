// The melvora command's companions: subcommands that work on the catalogue of the current
// directory through the record store, beside running stations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace melvora::data {
struct Context;
}
namespace melvora::store {
class Env;
}

namespace melvora::companions {

// Runs the subcommand named by argv[1]; returns its exit status, or -1 when argv[1] names
// no subcommand (the caller then runs the catalogue).
int run(int argc, char** argv);
// The same, with the catalogue's files reached through `env` (a counting or faulty twin of
// the file layer) instead of the real one.
int run(int argc, char** argv, std::shared_ptr<store::Env> env);

// ---- find's search, for every view of the catalogue that searches as find does ----
// What a hit shows. Texts are code page 437 without their trailing blanks, valid for the call.
struct FoundItem {
  bool video = false;
  bool found = false, matched = false;  // an item has the code; it matched on its own
  std::string_view code, artist, title, media;
  std::vector<std::string_view> comment;  // the matching lines
};
struct FoundSelection {
  bool video = false;
  std::int64_t number = 0;
  std::string_view title, director, actor, actress;
  std::string counter, time;  // counter "1.0-20.5" (video), time as shown
  std::vector<std::string_view> comment;  // the matching lines
};

// How hits are written. The hits of a library come as groups, one per item code in the order of
// the codes: item(), then each selection in record order with beforeSelection() ahead of it,
// then close(). item() and selection() are called on several threads at once, so a format keeps
// no state of its own; every call appends to `out`.
class FindFormat {
 public:
  virtual ~FindFormat() = default;
  // Ahead of a library's first group.
  virtual void heading(std::string& out, bool video) const = 0;
  // A group's opening: its item, or (found false) the code that no item has.
  virtual void item(std::string& out, const FoundItem& it) const = 0;
  virtual void beforeSelection(std::string& out, bool first) const = 0;
  virtual void selection(std::string& out, const FoundSelection& s) const = 0;
  virtual void close(std::string& out, std::size_t selections) const = 0;
};

// Where the formatted hits go, in order, on the searching thread.
class FindSink {
 public:
  virtual ~FindSink() = default;
  // A group begins, of the item code `code` (code page 437, without trailing blanks) in the
  // video library or the audio one: the text until the next group() or end() is its.
  virtual void group(bool video, std::string_view code) = 0;
  virtual void text(std::string_view t) = 0;
  // A library that had hits is done.
  virtual void end(bool video) = 0;
};

// Searches ctx's catalogue for `text` (code page 437, not empty) as `melvora find` does; `in` is
// "audio", "video", "selections" or "all". The libraries are searched in turn (audio, then
// video), each in a fixed memory whatever it finds. Files not open yet are opened for shared
// use. *found: something matched. Returns "" or why the search failed. A text of three
// characters or more reads only the records the files' substring indexes name (built when
// missing or stale); `indexed` false reads every record, with the same hits.
std::string findMatches(data::Context& ctx, std::string_view text, std::string_view in,
                        const FindFormat& format, FindSink& sink, bool* found,
                        bool indexed = true);

}  // namespace melvora::companions

// The report procedure (one walk for all eleven reports) and the eleven reports as data.
#include "reports/reports.h"

#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "reports/layout.h"
#include "reports/printer.h"

namespace melvora::reports {

namespace {

using store::File;
using store::KeyRef;

constexpr int kPageLength = 47;
constexpr int kProbePageLength = 54;
constexpr int kChunk = 64;  // records read under one lock, their pages fetched together
constexpr const char* LF_CR = "\n\r";
constexpr const char* LF_LF_CR = "\n\n\r";
constexpr const char* CR_LF_CR = "\r\n\r";

// What one report walk holds while it runs: the values its sections show.
struct Walk {
  std::string owner;   // USE.NAME, copied before the first page and after every record
  std::string memo;    // the current record's comment
  std::string lookup;  // the looked-up field (media name or item title)
  std::string looked;  // the code it was looked up by
  bool hasLooked = false;
  std::string_view comment;  // the comment line being printed, in memo
  int memoLines = 0, memoWidth = 0;

  std::string_view line(int n) const {
    return std::string_view(memo).substr(static_cast<std::size_t>((n - 1) * memoWidth),
                                         static_cast<std::size_t>(memoWidth));
  }
  // Records in key order often share their lookup code; the looked-up buffer already holds
  // that record, so it is read again only when the code changes.
  bool sameCode(std::string code) {
    if (hasLooked && code == looked) return true;
    looked = std::move(code);
    hasLooked = true;
    return false;
  }
  int lastLine() const {
    for (int n = memoLines; n >= 2; --n)
      if (line(n).find_first_not_of(' ') != std::string_view::npos) return n;
    return 1;
  }
};

struct Def {
  File* file = nullptr;
  KeyRef key;
  std::string program;  // header line 1
  std::string title;    // header line 2
  int memoLines = 0, memoWidth = 0;
  int commentCol = 0;
  int ruleLines = 2;
  std::function<void(Walk&)> lookup;  // empty: the report looks nothing up
  std::function<Section(Walk&)> detail;
};

std::function<std::string_view()> value(store::Field f) {
  return [f, text = std::string()]() mutable -> std::string_view {
    text = f.get();
    return text;
  };
}

Section header(const Def& d, Walk& w) {
  const int titleCol = (81 - static_cast<int>(d.title.size())) / 2 + 1;
  return SectionBuilder()
      .field(37, 8, [p = d.program]() -> std::string_view { return p; })
      .end(LF_CR)
      .text(titleCol, d.title)
      .end(LF_LF_CR)
      .text(9, "Personal Library of")
      .field(29, 45, [&w]() -> std::string_view { return w.owner; })
      .end("\r\n\n\r")
      .build();
}

Section footer(const Layout& layout) {
  return SectionBuilder()
      .end(LF_CR)
      .text(71, "PAGE")
      .field(76, 3,
             [&layout, text = std::string()]() mutable -> std::string_view {
               // Three columns: from page 1000 on the last three digits show ("000").
               const unsigned page = layout.page();
               std::string n = std::to_string(page % 1000);
               text = std::string(3 - n.size(), page >= 1000 ? '0' : ' ') + n;
               return text;
             })
      .end("\r\n\r\f\r")
      .build();
}

Section rule(int lines) {
  SectionBuilder b;
  if (lines == 3) b.end(LF_CR);
  return b.text(1, std::string(80, '\xC4')).end("\r\n\n\r").build();
}

// The note a report leaves on its menu: where the job went. A long file name keeps its end
// (the file's own name), a long command its start (the program it runs).
std::string whereItWent(const Printer& printer, bool stopped) {
  constexpr std::size_t kRoom = 46;  // the narrower of the two report menus' note rows
  const bool finishing = printer.finishing();
  const bool command = !printer.name().empty() && printer.name()[0] == '|';
  const std::string said = finishing ? "Handed to "
                           : stopped ? "Stopped; part sent to "
                           : command ? "Printed through "
                                     : "Printed to ";
  const std::string after = finishing ? ", still at it" : "";
  std::string name = printer.name();
  const std::size_t room = kRoom - said.size() - after.size();
  if (name.size() > room)
    name = name[0] == '|' ? name.substr(0, room - 3) + "..."
                          : "..." + name.substr(name.size() - (room - 3));
  return said + name + after;
}

void walk(data::Context& ctx, Printer& printer, Def& d) {
  File& F = *d.file;
  Walk w;
  w.memoLines = d.memoLines;
  w.memoWidth = d.memoWidth;

  const std::int64_t remembered = F.POINTER();
  const File::Buffer saved = F.buffer();
  F.CLEAR(-1);

  auto note = [&ctx](std::string_view text) {
    if (ctx.note) ctx.note(text);
  };
  note("Printing...  Ctrl-Esc stops the report");
  Device dev(printer, ctx.con);
  dev.open();

  {  // the probe: a printer that is not ready is met before any record is read
    Layout probe(dev, nullptr, nullptr, kProbePageLength);
    probe.open();
    probe.print(SectionBuilder().end("\r").build());
    probe.close();
  }

  Section head, foot;
  Layout layout(dev, &head, &foot, kPageLength);
  head = header(d, w);
  foot = footer(layout);
  const Section detail = d.detail(w);
  const Section commentLine = SectionBuilder()
                                  .field(d.commentCol, d.memoWidth, [&w] { return w.comment; })
                                  .end(CR_LF_CR)
                                  .build();
  const Section ruleSection = rule(d.ruleLines);
  const Section closing = SectionBuilder().end("\r").build();

  // Records are read a chunk at a time under one lock of each file: each one's buffer, memo
  // and looked-up name copied aside, so that the printing, which waits for the printer, runs
  // outside the lock from the copies (a slow printer keeps no station from its updates, and an
  // update waits for at most one chunk's reads). Each copy is one whole record.
  struct Read {
    File::Buffer buffer;
    std::string lookup;
  };
  std::deque<Read> chunk;
  bool ended = false;       // the walk has read its last record
  std::string stopMessage;  // why the walk ended early, shown after the records before it
  bool done = false;

  auto readChunk = [&] {
    store::ReadScope scope(ctx.store, kChunk);
    while (static_cast<int>(chunk.size()) < kChunk) {
      if (F.EOF_()) {
        ended = true;
        return;
      }
      F.NEXT();
      if (const int e = ctx.store.ERRORCODE(); e != 0) {
        ended = true;
        // The end of the key is no error; a file that cannot be read is, and the report
        // must not end as if the library were complete.
        if (e != store::E_NOT_AVAILABLE && e != store::E_NOT_FOUND)
          stopMessage = "Cannot read " + F.decl().name + " - Error: " + ctx.store.ERROR();
        return;
      }
      if (d.lookup) d.lookup(w);
      chunk.push_back(Read{F.buffer(), w.lookup});
    }
  };
  auto readNext = [&] {  // step R
    if (chunk.empty() && !ended) readChunk();
    if (chunk.empty()) {
      done = true;
      if (!stopMessage.empty()) ctx.con.programStop(std::exchange(stopMessage, {}));
      return;
    }
    Read& r = chunk.front();
    F.setBuffer(r.buffer);
    w.memo = std::move(r.buffer.memo);
    w.memo.resize(static_cast<std::size_t>(d.memoLines * d.memoWidth), ' ');
    w.lookup = std::move(r.lookup);
    chunk.pop_front();
  };

  F.SET(d.key);
  readNext();
  w.owner = ctx.USE.NAME.get();
  layout.open();

  // Step C: keys typed while printing are dropped; Ctrl-Esc ends the report.
  bool stopped = false;
  while (!done && !stopped) {
    layout.print(detail);
    if ((stopped = dev.stopAsked())) break;
    const int last = w.lastLine();
    for (int n = 2; n <= last && !stopped; ++n) {
      w.comment = w.line(n);
      layout.print(commentLine);
      stopped = dev.stopAsked();
    }
    if (stopped || (stopped = dev.stopAsked())) break;
    layout.print(ruleSection);
    readNext();
    w.owner = ctx.USE.NAME.get();
  }
  if (!stopped) {
    layout.print(closing);
    dev.stopAsked();
  }
  layout.close();
  dev.close();
  dev.stopAsked();  // nor are keys typed while the last page went out taken by the menu
  note(whereItWent(printer, stopped));

  // Back to the record the caller had, buffer and all; a record another station deleted
  // meanwhile leaves the file without a current one.
  F.GET(remembered);
  F.setBuffer(saved);
}

// ---- the audio reports ----

// The record whose code is `code`, or a cleared buffer when there is none: the report then
// shows blanks instead of the last name it found.
void readByCode(store::Store& st, store::Field codeField, KeyRef key, const std::string& code) {
  codeField.set(code);
  codeField.file->GET(key);
  if (!st.ERROR().empty()) codeField.file->CLEAR();
}

Def audio(data::Context& ctx, KeyRef key, int commentCol, int ruleLines) {
  Def d;
  d.file = &ctx.AUDIO;
  d.key = key;
  d.program = "Melvora";
  d.title = "Audio Library Report";
  d.memoLines = data::ITEM_MEMO_LINES;
  d.memoWidth = data::ITEM_MEMO_WIDTH;
  d.commentCol = commentCol;
  d.ruleLines = ruleLines;
  d.lookup = [&ctx](Walk& w) {
    if (!w.sameCode(ctx.AUD.MEDIA.get())) {
      readByCode(ctx.store, ctx.MED.MEDIA_CODE, ctx.MED.MEDIA_KEY, w.looked);
      w.lookup = ctx.MED.MEDIA_NAME.get();
    }
  };
  return d;
}

std::function<std::string_view()> lookupValue(Walk& w) {
  return [&w]() -> std::string_view { return w.lookup; };
}
std::function<std::string_view()> comment1(Walk& w) {
  return [&w] { return w.line(1); };
}

// ---- the video reports ----

Def videoItems(data::Context& ctx, KeyRef key, std::string by, int commentCol) {
  Def d;
  d.file = &ctx.VIDEO;
  d.key = key;
  d.program = "MELVORA";
  d.title = "Video Library report by " + by;
  d.memoLines = data::ITEM_MEMO_LINES;
  d.memoWidth = data::ITEM_MEMO_WIDTH;
  d.commentCol = commentCol;
  return d;
}

// The selection reports differ only in whose name leads and how the other two are labelled.
Def videoSelections(data::Context& ctx, KeyRef key, std::string by, store::Field lead,
                    std::string label1, store::Field person1, std::string label2,
                    store::Field person2, int valueCol) {
  Def d;
  d.file = &ctx.VID_SEL;
  d.key = key;
  d.program = "MELVORA";
  d.title = "Video Library report by " + by;
  d.memoLines = data::SEL_MEMO_LINES;
  d.memoWidth = data::SEL_MEMO_WIDTH;
  d.commentCol = 16;
  d.lookup = [&ctx](Walk& w) {
    if (!w.sameCode(ctx.SEL.ITEM_CODE.get())) {
      readByCode(ctx.store, ctx.VID.VIDEO_CODE, ctx.VID.VIDEO_KEY, w.looked);
      w.lookup = ctx.VID.TITLE.get();
    }
  };
  store::Field title = ctx.SEL.TITLE;
  d.detail = [=](Walk& w) {
    return SectionBuilder()
        .field(1, 40, value(lead))
        .field(42, 35, lookupValue(w))
        .end(LF_CR)
        .field(2, 60, value(title))
        .end(LF_CR)
        .text(2, label1)
        .field(valueCol, 40, value(person1))
        .end(LF_CR)
        .text(2, label2)
        .field(valueCol, 40, value(person2))
        .end(LF_LF_CR)
        .field(16, 50, comment1(w))
        .end(CR_LF_CR)
        .build();
  };
  return d;
}

Def define(data::Context& ctx, Report r) {
  const data::AUD_t& A = ctx.AUD;
  const data::VID_t& V = ctx.VID;
  const data::SEL_t& S = ctx.SEL;
  Def d;
  switch (r) {
    case Report::A_RPT_COD:
      d = audio(ctx, A.AUDIO_KEY, 14, 2);
      d.detail = [A](Walk& w) {
        return SectionBuilder()
            .field(3, 8, value(A.AUDIO_CODE))
            .field(13, 30, value(A.ARTIST))
            .field(44, 35, value(A.TITLE))
            .end(LF_CR)
            .field(4, 8, value(A.MEDIA))
            .text(12, "--")
            .field(14, 30, lookupValue(w))
            .end(LF_LF_CR)
            .field(14, 60, comment1(w))
            .end(CR_LF_CR)
            .build();
      };
      break;
    case Report::A_RPT_ART:
      d = audio(ctx, A.ARTIST_KEY, 11, 2);
      d.detail = [A](Walk& w) {
        return SectionBuilder()
            .field(7, 30, value(A.ARTIST))
            .field(40, 35, value(A.TITLE))
            .end(LF_CR)
            .field(7, 8, value(A.AUDIO_CODE))
            .field(21, 30, lookupValue(w))
            .end(LF_LF_CR)
            .field(11, 60, comment1(w))
            .end(CR_LF_CR)
            .build();
      };
      break;
    case Report::A_RPT_TIT:
      d = audio(ctx, A.TITLE_KEY, 14, 2);
      d.detail = [A](Walk& w) {
        return SectionBuilder()
            .field(7, 35, value(A.TITLE))
            .field(45, 30, value(A.ARTIST))
            .end(LF_CR)
            .field(15, 8, value(A.AUDIO_CODE))
            .field(27, 8, value(A.MEDIA))
            .text(35, "--")
            .field(37, 30, lookupValue(w))
            .end(LF_LF_CR)
            .field(14, 60, comment1(w))
            .end(CR_LF_CR)
            .build();
      };
      break;
    case Report::A_RPT_MED:
      d = audio(ctx, A.MEDIA_KEY, 11, 3);
      d.detail = [A](Walk& w) {
        return SectionBuilder()
            .field(4, 8, value(A.MEDIA))
            .text(12, "--")
            .field(14, 30, lookupValue(w))
            .field(46, 30, value(A.ARTIST))
            .end(LF_CR)
            .field(6, 8, value(A.AUDIO_CODE))
            .field(20, 35, value(A.TITLE))
            .end(LF_LF_CR)
            .field(11, 60, comment1(w))
            .end(CR_LF_CR)
            .build();
      };
      break;
    case Report::V_RPT_COD:
      d = videoItems(ctx, V.VIDEO_KEY, "Code", 11);
      d.detail = [V](Walk& w) {
        return SectionBuilder()
            .field(1, 8, value(V.VIDEO_CODE))
            .field(12, 35, value(V.TITLE))
            .field(48, 30, value(V.ARTIST))
            .end(LF_CR)
            .field(3, 8, value(V.MEDIA))
            .end(LF_CR)
            .field(11, 60, comment1(w))
            .end(CR_LF_CR)
            .build();
      };
      break;
    case Report::V_RPT_ART:
      d = videoItems(ctx, V.ARTIST_KEY, "Artist", 10);
      d.detail = [V](Walk& w) {
        return SectionBuilder()
            .field(1, 30, value(V.ARTIST))
            .field(33, 35, value(V.TITLE))
            .end(LF_CR)
            .field(3, 8, value(V.VIDEO_CODE))
            .field(13, 8, value(V.MEDIA))
            .end(LF_CR)
            .field(10, 60, comment1(w))
            .end(CR_LF_CR)
            .build();
      };
      break;
    case Report::V_RPT_TIT:
      d = videoItems(ctx, V.TITLE_KEY, "Title", 10);
      d.detail = [V](Walk& w) {
        return SectionBuilder()
            .field(1, 35, value(V.TITLE))
            .field(38, 30, value(V.ARTIST))
            .end(LF_CR)
            .field(3, 8, value(V.VIDEO_CODE))
            .field(13, 8, value(V.MEDIA))
            .end(LF_CR)
            .field(10, 60, comment1(w))
            .end(CR_LF_CR)
            .build();
      };
      break;
    case Report::V_RPT_MED:
      d = videoItems(ctx, V.MEDIA_KEY, "Media", 11);
      d.detail = [V](Walk& w) {
        return SectionBuilder()
            .field(1, 8, value(V.MEDIA))
            .field(12, 35, value(V.TITLE))
            .field(49, 30, value(V.ARTIST))
            .end(LF_CR)
            .field(3, 8, value(V.VIDEO_CODE))
            .end(LF_CR)
            .field(11, 60, comment1(w))
            .end(CR_LF_CR)
            .build();
      };
      break;
    case Report::V_RPT_DIR:
      d = videoSelections(ctx, S.DIR_KEY, "Director", S.DIRECTOR, "Actor  :", S.ACTOR,
                          "Actress:", S.ACTRESS, 10);
      break;
    case Report::V_RPT_ACT:
      d = videoSelections(ctx, S.ACT_KEY, "Actor", S.ACTOR, "Director:", S.DIRECTOR,
                          "Actress :", S.ACTRESS, 11);
      break;
    case Report::V_RPT_ATRS:
      d = videoSelections(ctx, S.ACTS_KEY, "Actress", S.ACTRESS, "Actor   :", S.ACTOR,
                          "Director:", S.DIRECTOR, 11);
      break;
  }
  return d;
}

void onSystemPrinter(data::Context& ctx, Report r) {
  auto printer = systemPrinter();
  printReport(ctx, r, *printer);
}

}  // namespace

void printReport(data::Context& ctx, Report report, Printer& printer) {
  Def d = define(ctx, report);
  walk(ctx, printer, d);
}

void A_RPT_COD(data::Context& ctx) {
  onSystemPrinter(ctx, Report::A_RPT_COD);
}
void A_RPT_ART(data::Context& ctx) {
  onSystemPrinter(ctx, Report::A_RPT_ART);
}
void A_RPT_TIT(data::Context& ctx) {
  onSystemPrinter(ctx, Report::A_RPT_TIT);
}
void A_RPT_MED(data::Context& ctx) {
  onSystemPrinter(ctx, Report::A_RPT_MED);
}
void V_RPT_COD(data::Context& ctx) {
  onSystemPrinter(ctx, Report::V_RPT_COD);
}
void V_RPT_ART(data::Context& ctx) {
  onSystemPrinter(ctx, Report::V_RPT_ART);
}
void V_RPT_TIT(data::Context& ctx) {
  onSystemPrinter(ctx, Report::V_RPT_TIT);
}
void V_RPT_DIR(data::Context& ctx) {
  onSystemPrinter(ctx, Report::V_RPT_DIR);
}
void V_RPT_ACT(data::Context& ctx) {
  onSystemPrinter(ctx, Report::V_RPT_ACT);
}
void V_RPT_ATRS(data::Context& ctx) {
  onSystemPrinter(ctx, Report::V_RPT_ATRS);
}
void V_RPT_MED(data::Context& ctx) {
  onSystemPrinter(ctx, Report::V_RPT_MED);
}

}  // namespace melvora::reports

// The table procedure. The page buffer holds at most P entries, each a record number with a
// copy of the shown columns; every routine below reads along the table's key, a page at a
// time, so no action costs more than a page of reads whatever the size of the file.
#include <algorithm>
#include <memory>
#include <optional>

#include "lookup/lookup.h"

namespace melvora::lookup {

using screen::Key;

std::string boxLine(int cols, char first, char last) {
  std::string s(static_cast<std::size_t>(std::max(cols, 2)), '\xC4');
  s.front() = first;
  s.back() = last;
  return s;
}

namespace {

constexpr int EXIT_STOP = 1, ENTRY_STOP = 2, LIST = 3;
constexpr std::int16_t SELECT = 4;

bool isNumberKind(store::Kind k) {
  return k == store::Kind::Decimal || k == store::Kind::Long;
}

// Right-aligned, leading blanks; asterisks when it does not fit.
std::string rightAligned(std::int64_t n, int width) {
  std::string s = std::to_string(n);
  if (static_cast<int>(s.size()) > width) return std::string(static_cast<std::size_t>(width), '*');
  return std::string(static_cast<std::size_t>(width) - s.size(), ' ') + s;
}

std::string folded(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

struct KeyValue {
  std::string text;
  std::int64_t number = 0;
};

struct Entry {
  std::int64_t recno = 0;
  std::vector<std::string> shown;
  std::vector<KeyValue> key;
};

class Table {
 public:
  Table(data::Context& ctx, const TableSpec& t)
      : ctx_(ctx), t_(t), f_(*t.file), P_(std::max(1, t.pageRows)) {
    keyFields_ = f_.decl().keys[t.key.index].components;
    if (t.ownerField >= 0) {
      owner_ = t.ownerCode;
      owner_.resize(static_cast<std::size_t>(f_.decl().fields[t.ownerField].width), ' ');
      ownerFolded_ = folded(owner_);
    }
    loc_.assign(static_cast<std::size_t>(std::max(t.locatorWidth, 0)), ' ');
  }

  void run();

 private:
  int code() const { return ctx_.store.ERRORCODE(); }
  // After a read: true if it read a record. No record (the end of the key, a record gone)
  // is expected; any other error (a damaged file) is shown in the program-stop box, once per
  // key, and ends the table after that pass: what it read is no picture of the file, and an
  // empty page must not pass for an empty file that offers the add form.
  bool ok() {
    const int c = code();
    if (c == 0) return true;
    if (c == store::E_NOT_AVAILABLE || c == store::E_NOT_FOUND) return false;
    failed_ = true;
    if (errorShown_) return false;
    errorShown_ = true;
    std::string text = "Error: " + ctx_.store.ERROR() + " reading " + f_.decl().name;
    endAction();  // the box waits for the user: nobody else waits meanwhile
    ctx_.con.programStop(text);
    beginAction();
    return false;
  }
  bool filtered() const { return t_.ownerField >= 0; }

  // The reads of one key press, up to the next wait for the user: one shared lock and journal
  // check per file, the rows' data pages read together, no memo for a row.
  void beginAction() {
    if (!action_) action_.emplace(ctx_.store, P_ + 1, false);
  }
  void endAction() { action_.reset(); }
  bool selectMode() const { return saved_ == SELECT; }

  // ---- reading along the key ----
  // The next record of the table in direction `dir` (1 forward, -1 back); false at the end,
  // or once past the owner's block, where no record of the owner can follow. The key folds
  // case, so the block holds codes that differ from the owner's only in case: those are
  // stepped over.
  bool readStep(int dir) {
    for (;;) {
      if (dir > 0)
        f_.NEXT();
      else
        f_.PREVIOUS();
      if (!ok()) return false;
      if (!filtered()) return true;
      const std::string c = f_.text(t_.ownerField);
      if (c == owner_) return true;
      const std::string fc = folded(c);
      if (dir > 0 ? fc > ownerFolded_ : fc < ownerFolded_) return false;
    }
  }
  bool readNext() { return readStep(1); }
  bool readPrevious() { return readStep(-1); }

  // At the start or end of the table's records: the owner's block, or the whole key.
  void positionStart() {
    if (!filtered()) return f_.SET(t_.key);
    f_.CLEAR(-1);
    f_.setText(t_.ownerField, owner_);
    f_.SET(t_.key, t_.key);
  }
  void positionEnd() {
    if (!filtered()) return f_.SET(t_.key);
    f_.CLEAR(1);
    f_.setText(t_.ownerField, owner_);
    f_.SET(t_.key, t_.key);
  }

  // ---- the page buffer ----
  Entry makeEntry() const {
    Entry e;
    e.recno = f_.POINTER();
    for (const Column& c : t_.columns) {
      if (isNumberKind(f_.decl().fields[c.field].kind))
        e.shown.push_back(rightAligned(f_.number(c.field), c.width));
      else
        e.shown.push_back(f_.text(c.field).substr(0, static_cast<std::size_t>(c.width)));
    }
    for (int k : keyFields_) {
      if (isNumberKind(f_.decl().fields[k].kind))
        e.key.push_back({{}, f_.number(k)});
      else
        e.key.push_back({f_.text(k), 0});
    }
    return e;
  }
  void loadKey(const Entry& e) {
    for (std::size_t i = 0; i < keyFields_.size(); ++i) {
      int k = keyFields_[i];
      if (isNumberKind(f_.decl().fields[k].kind))
        f_.setNumber(k, e.key[i].number);
      else
        f_.setText(k, e.key[i].text);
    }
  }

  void showEntry(int row) {
    const Entry& e = page_[static_cast<std::size_t>(row - 1)];
    ctx_.con.screenColours();
    for (std::size_t c = 0; c < t_.columns.size(); ++c)
      ctx_.con.showText(t_.listRow + row - 1, t_.columns[c].col, e.shown[c]);
  }
  void blankList() {
    ctx_.con.screenColours();
    ctx_.con.blankArea(t_.listRow, t_.listCol, P_, t_.listCols);
  }

  void showPage() {
    for (int i = 1; i <= static_cast<int>(page_.size()); ++i) {
      showEntry(i);
      if (target_ != 0 && page_[static_cast<std::size_t>(i - 1)].recno == target_) bar_ = i;
    }
    target_ = 0;
    f_.CLEAR();
  }

  bool addNext() {
    if (!readNext()) return false;
    page_.push_back(makeEntry());
    if (static_cast<int>(page_.size()) > P_) page_.erase(page_.begin());
    return true;
  }
  bool addPrevious() {
    if (!readPrevious()) return false;
    page_.insert(page_.begin(), makeEntry());
    if (static_cast<int>(page_.size()) > P_) page_.pop_back();
    return true;
  }

  // The next read forward returns the record after the page's last entry. If that entry's
  // record is gone or has moved, the file stands on its successor, which is stepped back
  // over so that it is not passed by.
  void positionAfter() {
    const Entry& e = page_.back();
    loadKey(e);
    f_.SET(t_.key, t_.key, e.recno);
    f_.NEXT();
    if (code() == 0 && f_.POINTER() != e.recno) f_.SKIP(-1);
  }
  void positionBefore() {
    const Entry& e = page_.front();
    loadKey(e);
    f_.SET(t_.key, t_.key, e.recno);
    f_.PREVIOUS();
    if (code() == 0 && f_.POINTER() != e.recno) f_.SKIP(1);
  }

  void firstPage() {
    blankList();
    page_.clear();
    positionStart();
    for (int i = 0; i < P_ && addNext(); ++i) {
    }
    bar_ = 1;
    showPage();
  }
  void lastPage() {
    int keep = bar_;
    blankList();
    page_.clear();
    positionEnd();
    for (int i = 0; i < P_ && addPrevious(); ++i) {
    }
    bar_ = keep;
    showPage();
  }
  void nextPage() {
    bool wasEmpty = page_.empty();
    for (int i = 0; i < P_; ++i) {
      if (!addNext()) {
        if (wasEmpty) return lastPage();
        break;
      }
    }
    showPage();
  }
  void previousPage() {
    for (int i = 0; i < P_ && addPrevious(); ++i) {
    }
    showPage();
  }
  void samePage() {
    if (page_.empty()) return firstPage();
    Entry first = page_.front();
    loadKey(first);
    f_.SET(t_.key, t_.key, first.recno);
    page_.clear();
    nextPage();
  }
  // The page around the target record; with no target, around the first record at or after
  // the record buffer's key value (and record number `from` among equal values).
  void findRecord(std::int64_t from = 0) {
    f_.SET(t_.key, t_.key, target_ != 0 ? target_ : from);
    if (target_ == 0 && readNext()) {
      target_ = f_.POINTER();
      f_.SKIP(-1);
    }
    page_.clear();
    nextPage();
  }

  // ---- the locator ----
  std::string locatorShown() const {
    if (t_.locator != TableSpec::Locator::Number) return loc_;
    std::string typed = loc_.substr(0, static_cast<std::size_t>(typed_));
    return std::string(static_cast<std::size_t>(t_.locatorWidth - typed_), ' ') + typed;
  }
  void blankLocator() {
    typed_ = 0;
    std::fill(loc_.begin(), loc_.end(), ' ');
    if (t_.locator != TableSpec::Locator::None) screen_->display("LOCATOR");
  }
  void locatorCursor() { ctx_.con.cursor(t_.locatorRow, t_.locatorCol + typed_); }

  // Puts the locator's value into the record buffer, as far as it sets the key.
  void locatorToKey() {
    std::string text = loc_.substr(0, static_cast<std::size_t>(typed_));
    if (t_.locator == TableSpec::Locator::Number) {
      f_.CLEAR();
      if (filtered()) f_.setText(t_.ownerField, owner_);
      f_.setNumber(t_.keyField, text.empty() ? 0 : std::stoll(text));
    } else {
      f_.setText(t_.keyField, text);
    }
  }
  // The page on the first record at or after the locator's value, else the last record.
  void locate() {
    f_.SET(t_.key, t_.key);
    bool found = readNext();
    if (!found) {
      positionEnd();
      found = readPrevious();
    }
    if (found) {
      target_ = f_.POINTER();
      f_.SKIP(-1);
    }
    page_.clear();
    nextPage();
  }
  // True when the pass ends here: more locator keys are waiting, so the list is positioned
  // once, after the last of them.
  bool locatorKey(Key k) {
    bool number = t_.locator == TableSpec::Locator::Number;
    if (screen::isDisplayable(k)) {
      if (number && (k < '0' || k > '9')) {
        ctx_.con.beep();
        return true;
      }
      if (typed_ < t_.locatorWidth) loc_[static_cast<std::size_t>(typed_++)] = static_cast<char>(k);
    } else if (k == screen::K_BACKSPACE) {
      if (typed_ > 0) loc_[static_cast<std::size_t>(--typed_)] = ' ';
    } else {
      typed_ = 0;
      std::fill(loc_.begin(), loc_.end(), ' ');
    }
    screen_->display("LOCATOR");
    locatorCursor();
    locatorToKey();
    // Only locator typing waits for more locator typing: an Ins or Enter followed at once by
    // the first characters for the form must still open the form, with those keys for it.
    bool typing = screen::isDisplayable(k) || k == screen::K_BACKSPACE;
    Key w = ctx_.con.waitingKey();
    if (typing && (screen::isDisplayable(w) || w == screen::K_BACKSPACE)) return true;
    if (typed_ > 0) locate();
    return false;
  }

  // ---- actions ----
  void callForm() {
    if (!t_.form) return;
    endAction();
    ctx_.call(ctx_.proc.*t_.form);
    beginAction();
  }
  void addForm() {
    f_.CLEAR();
    ctx_.ACTION = 1;
    f_.GET(std::int64_t{0});
    callForm();
  }
  // The marked record into the record buffer; nullptr if it can no longer be read.
  const Entry* marked() {
    if (bar_ < 1 || bar_ > static_cast<int>(page_.size())) return nullptr;
    const Entry* e = &page_[static_cast<std::size_t>(bar_ - 1)];
    store::ReadScope whole(ctx_.store);  // a form or the caller gets the memo too
    f_.GET(e->recno);
    return ok() ? e : nullptr;
  }
  // The marked record went away: the page is rebuilt where it stood.
  void rebuildAtMarked() {
    if (bar_ < 1 || bar_ > static_cast<int>(page_.size())) return samePage();
    Entry e = page_[static_cast<std::size_t>(bar_ - 1)];
    f_.CLEAR();
    loadKey(e);
    target_ = 0;
    findRecord(e.recno);
  }

  void start();
  // One pass over the list; false when the table ends (a pick in select mode).
  bool list(Key k);

  data::Context& ctx_;
  const TableSpec& t_;
  store::File& f_;
  const int P_;
  std::vector<int> keyFields_;
  std::string owner_, ownerFolded_;

  std::vector<Entry> page_;
  int bar_ = 1;
  std::int64_t target_ = 0;
  std::int16_t saved_ = 0;
  bool records_ = true;
  bool started_ = false;
  bool errorShown_ = false;
  bool failed_ = false;
  std::string loc_;
  int typed_ = 0;
  std::unique_ptr<screen::Screen> screen_;
  std::optional<store::ReadScope> action_;
};

void Table::start() {
  if (selectMode()) {
    target_ = f_.POINTER();
    if (target_ == 0) {
      f_.SET(t_.key, t_.key);
      if (readNext()) target_ = f_.POINTER();
    }
    findRecord();
  } else {
    firstPage();
  }
}

bool Table::list(Key k) {
  if (page_.empty()) {
    addForm();
    target_ = f_.POINTER();
    firstPage();
    if (page_.empty()) {
      records_ = false;
      screen_->selectField(EXIT_STOP);
      return true;
    }
    screen_->selectField(LIST);
    return true;
  }
  screen_->selectField(LIST);
  if (t_.locator != TableSpec::Locator::None && locatorKey(k)) return true;

  switch (k) {
    case screen::K_INS:
      addForm();
      if (ctx_.ACTION == 0) {
        target_ = f_.POINTER();
        findRecord();
      }
      break;
    case screen::K_ENTER:
    case screen::K_CTRL_ENTER: {
      const Entry* e = marked();
      if (selectMode() && k == screen::K_ENTER) {
        if (e) {
          ctx_.ACTION = 0;
          return false;
        }
        // Handing back a record that is gone would give the caller a blank pick.
        rebuildAtMarked();
        ctx_.con.beep();
        break;
      }
      if (!e) {
        rebuildAtMarked();
        break;
      }
      ctx_.ACTION = 2;
      callForm();
      if (ctx_.ACTION != 0) break;
      target_ = f_.POINTER();
      findRecord();
      break;
    }
    case screen::K_DEL:
      if (marked()) {
        ctx_.ACTION = 3;
        callForm();
        if (ctx_.ACTION == 0) {
          int keep = bar_;
          samePage();
          bar_ = keep;
        }
      }
      break;
    case screen::K_TAB:
    case screen::K_RIGHT:
      // Handed back past the last filled row: the bar ran on to row P. On a short page
      // that row is empty, so the list puts the bar back on row 1 when it reads again.
      bar_ = P_;
      break;
    case screen::K_DOWN: {
      bar_ = P_;
      positionAfter();
      bool full = static_cast<int>(page_.size()) >= P_;
      if (addNext()) {
        if (full) {
          ctx_.con.scrollArea(t_.listRow, t_.listCol, P_, t_.listCols, 1);
          showEntry(P_);
        } else {
          // A record added elsewhere fills the next empty row; nothing scrolls out.
          bar_ = static_cast<int>(page_.size());
          showEntry(bar_);
        }
      }
      break;
    }
    case screen::K_PGDN:
      positionAfter();
      nextPage();
      break;
    case screen::K_CTRL_PGDN:
      lastPage();
      bar_ = std::max(1, static_cast<int>(page_.size()));
      break;
    case screen::K_UP:
      positionBefore();
      if (addPrevious()) {
        ctx_.con.scrollArea(t_.listRow, t_.listCol, P_, t_.listCols, -1);
        showEntry(1);
      }
      break;
    case screen::K_PGUP:
      positionBefore();
      previousPage();
      break;
    case screen::K_CTRL_PGUP:
      firstPage();
      bar_ = 1;
      break;
    default:
      break;
  }
  return true;
}

void Table::run() {
  saved_ = ctx_.ACTION;

  screen::ScreenDecl decl = t_.screen;
  decl.items.push_back(screen::stop(t_.stopRow, t_.stopCol));
  decl.items.push_back(screen::stop(t_.stopRow, t_.stopCol));
  screen::Item listItem =
      screen::list(t_.listRow, t_.listCol, P_, t_.listCols, &bar_,
                   [this](int row) { return row >= 1 && row <= static_cast<int>(page_.size()); });
  listItem.escTo = ENTRY_STOP;
  decl.items.push_back(std::move(listItem));
  if (t_.locator != TableSpec::Locator::None) {
    screen::Var v;
    v.get = [this] { return locatorShown(); };
    v.set = [](const std::string&) {};
    decl.items.push_back(screen::display("LOCATOR", t_.locatorRow, t_.locatorCol, v,
                                         screen::Picture::text(t_.locatorWidth), 15, 0));
  }
  if (t_.countRecords) {
    screen::Var v;
    v.get = [this] { return rightAligned(f_.RECORDS(), 4); };
    v.set = [](const std::string&) {};
    decl.items.push_back(
        screen::display("COUNT", t_.countRow, t_.countCol, v, screen::Picture::text(4)));
  }

  screen_ = ctx_.con.open(std::move(decl));
  ctx_.con.cursorHide();
  bar_ = 1;
  records_ = true;
  beginAction();
  if (!t_.startInExitStop) start();

  // Whether the last read of a field read a key: one that starts on a stop returns from it at
  // once, and the count shown cannot have changed by then (it would cost a read action of its
  // own, a round trip or three on a share).
  bool keyRead = true;
  for (;;) {
    ctx_.ACTION = saved_;
    if (failed_) break;
    beginAction();
    if (t_.countRecords && keyRead) screen_->display("COUNT");
    endAction();
    screen_->clearAlerts();
    screen_->alertKey(screen::K_CTRL_ESC);
    screen_->alertKey(screen::K_CTRL_ENTER);
    const int from = screen_->nextField();
    int field = screen_->readField();
    keyRead = !(field == from && (field == EXIT_STOP || field == ENTRY_STOP));
    Key k = screen_->lastKey();
    errorShown_ = false;
    beginAction();
    if (k == screen::K_CTRL_ESC) break;
    if (field == EXIT_STOP) {
      if (k == screen::K_ESC || !records_) break;
      if (t_.startInExitStop && !started_) {
        start();
        started_ = true;
      }
    } else if (field == ENTRY_STOP) {
      if (k == screen::K_ESC) {
        screen_->selectField(EXIT_STOP);
        blankLocator();
        ctx_.con.cursorHide();
      } else {
        screen_->selectField(LIST);
        typed_ = 0;
        if (t_.locator != TableSpec::Locator::None) locatorCursor();
      }
    } else if (field == LIST) {
      if (!list(k)) break;
    }
  }
  endAction();
  page_.clear();
}

}  // namespace

void runTable(data::Context& ctx, const TableSpec& def) {
  Table table(ctx, def);
  table.run();
}

}  // namespace melvora::lookup

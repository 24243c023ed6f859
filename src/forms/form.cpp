#include "forms/form.h"

#include <optional>

namespace melvora::forms {

using screen::Key;
using screen::Screen;

screen::ScreenDecl FormLayout::build() const {
  screen::ScreenDecl d = decl_;
  d.items.clear();
  for (const auto* part : {&deco_, &fields_, &shows_})
    d.items.insert(d.items.end(), part->begin(), part->end());
  return d;
}

std::string centred(std::string_view message) {
  auto first = message.find_first_not_of(' ');
  std::string_view core;
  if (first != std::string_view::npos) {
    auto last = message.find_last_not_of(' ');
    core = message.substr(first, last - first + 1);
  }
  if (core.size() > 30) core = core.substr(0, 30);
  std::string out(static_cast<std::size_t>((31 - static_cast<int>(core.size())) / 2), ' ');
  out += core;
  out.resize(30, ' ');
  return out;
}

std::string stopText(std::string_view error, std::string_view what) {
  std::string t = "Error: ";
  t += error;
  t += ' ';
  t += what;
  if (t.size() > 32) t.resize(32);
  return t;
}

screen::Item textEntry(int row, int col, data::Field f, Opt opt, std::string help) {
  const store::FileDecl& d = f.file->decl();
  const data::TypedAs as = data::typedAs(d, f.index);
  opt.upper = as.upper;
  opt.leftJustify = as.leftJustify;
  const int width = d.fields[static_cast<std::size_t>(f.index)].width;
  return screen::entry(row, col, data::var(f), screen::Picture::text(width), opt, std::move(help));
}

screen::Item confirmation(int row, int col) {
  screen::Item it = screen::pause(row, col);
  it.escTo = TOP_FIELD;
  return it;
}

screen::Item messageField(data::Context& ctx, int row, int col) {
  return screen::display("MESSAGE", row, col, screen::Var::text(&ctx.MESSAGE),
                         screen::Picture::text(30));
}

namespace {

enum class Op { Add, Change, Delete };

// One call of a form: its screen, its copies of the record and what the write will do.
class Form {
 public:
  Form(data::Context& ctx, const FormSpec& def) : ctx_(ctx), def_(def), file_(*def.file) {}

  void run() {
    scr_ = ctx_.con.open(def_.screen);
    ctx_.con.cursorHide();
    {
      store::ReadScope opening(ctx_.store);  // what the first screen shows, read at once
      base_ = file_.buffer();
      scr_->displayFields();
    }
    op_ = ctx_.ACTION == 3 ? Op::Delete : ctx_.ACTION == 2 ? Op::Change : Op::Add;
    position_ = ctx_.ACTION == 1 ? 0 : file_.POINTER();

    while (turn()) {
    }
  }

 private:
  // One turn of the loop; false closes the form.
  bool turn() {
    Screen& s = *scr_;
    ctx_.MESSAGE = centred(ctx_.MESSAGE);
    bool selectingForward = s.currentField() > TOP_FIELD && s.lastKey() == screen::K_NONE &&
                            s.nextField() > s.currentField();
    if (!selectingForward) {
      store::ReadScope refresh(ctx_.store);  // the looked-up names of one turn
      // Nothing was typed since the last look-up when the read only passed the top stop: the
      // names shown stand (looking them up again is a read action, round trips on a share).
      if (def_.refresh && keyRead_) def_.refresh(s);
      s.display("MESSAGE");
    }
    s.clearAlerts();
    s.alertKey(screen::K_CTRL_ENTER);
    s.alertKey(screen::K_CTRL_ESC);
    for (Key k : def_.alerts) s.alertKey(k);

    // Reaching a stop ends Select all, so whether it ran must be known before the read.
    selecting_ = s.selectingAll();
    const int from = s.nextField();
    int field = s.readField();
    keyRead_ = !(field == from && field == TOP_FIELD);  // a read that starts on a stop reads none
    Key key = s.lastKey();
    if (def_.afterRead && def_.afterRead(s)) return true;
    if (key == screen::K_CTRL_ESC) return false;

    switch (ctx_.ACTION) {
      case 1:
        data::setMessage(ctx_, "Record will be Added");
        break;
      case 2:
        data::setMessage(ctx_, "Record will be Changed");
        break;
      case 3:
        data::setMessage(ctx_, "Press Enter to Delete");
        break;
      default:
        break;
    }

    if (key == screen::K_CTRL_ENTER && field != def_.confirmField) {
      s.updateFields();
      s.selectField(field);
      s.selectAll();
      return true;
    }

    if (field == TOP_FIELD) {
      if (key == screen::K_ESC) return false;
      if (ctx_.ACTION == 3) s.selectField(def_.confirmField);
    } else if (field == ID_FIELD) {
      if (file_.DUPLICATE(def_.key)) {
        data::setMessage(ctx_, "CREATES DUPLICATE ENTRY");
        s.selectField(ID_FIELD);
        ctx_.con.beep();
      }
    } else if (field == def_.writeField) {
      // Only the confirmation lies after the write field; coming back from it with any of
      // the back keys is not a write.
      const bool back = key == screen::K_ESC || key == screen::K_UP || key == screen::K_SHIFT_TAB;
      if (ctx_.ACTION == 3 && back) {
        if (key == screen::K_ESC) return false;
        s.selectField(def_.confirmField);
        return true;
      }
      return !write();
    } else if (field == def_.confirmField) {
      if (key == screen::K_ENTER || key == screen::K_CTRL_ENTER) {
        s.selectField(def_.writeField);
      } else if (key == screen::K_ESC) {
        return false;
      } else {
        if (key != screen::K_UP) ctx_.con.beep();
        s.selectField(def_.confirmField);
      }
    } else if (def_.onField) {
      def_.onField(s, field);
    }
    return true;
  }

  // Ends Select all, if it runs, and leaves the user on the identifying field. Selecting the
  // field just read is what ends Select all.
  void backToId() {
    scr_->selectField(scr_->currentField());
    scr_->selectField(ID_FIELD);
  }

  void showWait(bool on) {
    auto& con = ctx_.con;
    int len = static_cast<int>(std::string_view(WAIT_TEXT).size());
    if (on) {
      con.setColours(14, def_.screen.bg);
      con.showText(def_.waitRow, def_.waitCol, WAIT_TEXT);
      con.screenColours();
    } else {
      con.screenColours();
      con.blankArea(def_.waitRow, def_.waitCol, 1, len);
    }
    con.refresh();
  }

  // What the program-stop box says was being done, by the action code.
  std::string opText() const {
    return (ctx_.ACTION == 3   ? "Deleting from "
            : ctx_.ACTION == 2 ? "Changing "
                               : "Adding to ") +
           file_.decl().name;
  }

  // A write the store refused for a reason the user cannot mend by editing: the stop box, and
  // then back to the form with the user's values, so that nothing typed is lost.
  void failed(const std::string& error, bool held) {
    if (held) file_.RELEASE();
    ctx_.con.programStop(stopText(error, opText()));
    // A full disk may have kept the release from being recorded; the user has had time to
    // make room.
    if (held) file_.RELEASE();
    data::setMessage(ctx_, error);
    backToId();
  }

  // The write field was reached. True when the form is done (the action code is then 0).
  bool write() {
    auto& store = ctx_.store;
    // The held read and the update after it, with no input between them: the byte goes to the
    // update as the read took it. Every path that waits for the user lets it go first (RELEASE,
    // or the update itself).
    store::UpdateScope saving(store);
    bool guarded = ctx_.ACTION == 2 || ctx_.ACTION == 3;
    if (guarded) {
      File::Buffer edited = file_.buffer();
      file_.HOLD(0.1);
      file_.GET(position_);
      int code = store.ERRORCODE();
      std::string error = store.ERROR();
      if (code == store::E_ALREADY_HELD) {
        showWait(true);
        store.SET_STALE_LIMIT(120);
        file_.HOLD();
        file_.GET(position_);
        code = store.ERRORCODE();
        error = store.ERROR();
        store.SET_STALE_LIMIT(-1);
        showWait(false);
      }
      if (code == store::E_NOT_FOUND) {
        file_.RELEASE();
        if (ctx_.ACTION == 3) {
          ctx_.ACTION = 0;
          return true;
        }
        op_ = Op::Add;
      } else if (code != 0) {
        file_.setBuffer(edited);
        failed(error, true);
        return false;
      } else if (File::Buffer now = file_.buffer(); !(now == base_) && !(now == edited)) {
        // A version equal to the user's own is no conflict: overwriting it loses nothing, and
        // it is what a write reported as failed may have left behind.
        conflict();
        return false;
      }
      file_.setBuffer(edited);
    }

    switch (op_) {
      case Op::Add:
        file_.ADD();
        break;
      case Op::Change:
        file_.PUT();
        break;
      case Op::Delete:
        file_.DELETE();
        break;
    }
    int code = store.ERRORCODE();
    std::string error = store.ERROR();
    if (code == store::E_DUPLICATE_KEY) {
      data::setMessage(ctx_, error);
      scr_->selectField(ID_FIELD);
      // Completed with Ctrl-Enter: go on through the fields from the identifying one.
      if (selecting_) scr_->selectAll();
      if (ctx_.ACTION == 2) file_.RELEASE();
      return false;
    }
    if (code != 0) {
      failed(error, guarded);
      return false;
    }
    ctx_.ACTION = 0;
    return true;
  }

  // Another station changed the record since this form took its base copy: show its version
  // and let the user start again from there.
  void conflict() {
    data::setMessage(ctx_, "CHANGED BY ANOTHER STATION");
    ctx_.con.beep();
    file_.RELEASE();
    // The buffer holds the version just read.
    base_ = file_.buffer();
    scr_->displayFields();
    backToId();
  }

  using File = store::File;
  data::Context& ctx_;
  const FormSpec& def_;
  File& file_;
  std::unique_ptr<Screen> scr_;
  File::Buffer base_;
  Op op_ = Op::Add;
  std::int64_t position_ = 0;
  bool selecting_ = false;  // Select all was running when the last read began
  bool keyRead_ = true;     // the last read read a key (one that passes the top stop reads none)
};

}  // namespace

void runForm(data::Context& ctx, const FormSpec& def) {
  Form(ctx, def).run();
}

}  // namespace melvora::forms

// The entry form procedure shared by the five forms. A form is a screen declared as data
// plus the few handlers its instance adds; runForm() does the rest: the turn loop, the
// duplicate check on the identifying field, and the guarded write against other stations.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "data/data.h"

namespace melvora::forms {

// Field numbers every form shares: the top stop is always first, the identifying field second.
constexpr int TOP_FIELD = 1;
constexpr int ID_FIELD = 2;

// The wait notice shown while a record is held at another station.
inline constexpr const char* WAIT_TEXT = "Waiting: record in use at another station";

struct FormSpec {
  store::File* file = nullptr;
  store::KeyRef key;  // the unique key the identifying field is checked on

  screen::ScreenDecl screen;
  int writeField = 0, confirmField = 0;  // field numbers
  int waitRow = 0, waitCol = 0;          // where the wait notice goes, within the screen

  std::vector<screen::Key> alerts;  // besides Ctrl-Enter and Ctrl-Esc
  // Before MESSAGE is shown on a refresh.
  std::function<void(screen::Screen&)> refresh;
  // Right after a read: true when it handled the key and the turn is over.
  std::function<bool(screen::Screen&)> afterRead;
  // The instance's own handler of a data field other than the identifying one.
  std::function<void(screen::Screen&, int field)> onField;
};

// Builds a form's screen: decoration first, then the fields in reading order (numbered from
// 1), then display fields, so that the numbers do not depend on what is drawn around them.
class FormLayout {
 public:
  explicit FormLayout(screen::ScreenDecl base) : decl_(std::move(base)) {}
  void deco(screen::Item item) { deco_.push_back(std::move(item)); }
  int field(screen::Item item) {
    fields_.push_back(std::move(item));
    return static_cast<int>(fields_.size());
  }
  void show(screen::Item item) { shows_.push_back(std::move(item)); }
  screen::ScreenDecl build() const;

 private:
  screen::ScreenDecl decl_;
  std::vector<screen::Item> deco_, fields_, shows_;
};

// Field options by name, so that the screens read as their tables.
struct Opt {
  using Mode = screen::Options::Mode;
  Mode mode = Mode::User;
  bool upper = false, leftJustify = false, numLock = false, immediate = false;
  operator screen::Options() const {
    screen::Options o;
    o.mode = mode;
    o.upper = upper;
    o.leftJustify = leftJustify;
    o.numLock = numLock;
    o.immediate = immediate;
    return o;
  }
};

// An entry over a text field of the record, as wide as the field, in capitals and without
// leading blanks as the field is declared to be typed (data::typedAs); other options as given.
screen::Item textEntry(int row, int col, data::Field f, Opt opt, std::string help);

// The delete confirmation: a pause whose Esc goes back to the top field, which closes.
screen::Item confirmation(int row, int col);
// The 30-character message field showing MESSAGE.
screen::Item messageField(data::Context& ctx, int row, int col);

// Runs the form on the record buffer of def.file, as the action code asks (1 add,
// 2 change, 3 delete). On return the action code is 0 if the record was written.
void runForm(data::Context& ctx, const FormSpec& def);

// MESSAGE centred in its 30 places; an odd spare place goes to the left.
std::string centred(std::string_view message);

// The program-stop text of a failed write: "Error: " + error + " " + what, 32 at most.
std::string stopText(std::string_view error, std::string_view what);

}  // namespace melvora::forms

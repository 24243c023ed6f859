// What the screen services' own files share: the console's state, an open screen's state,
// and the field editors. Nothing outside src/screen includes this.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "screen/screen.h"

namespace melvora::screen {

struct Rect {
  int row = 1, col = 1, rows = ROWS, cols = COLS;  // absolute, 1-based
};

struct Console::Impl {
  explicit Impl(Backend& b) : be(b) {
    for (auto& r : grid) r.fill(Cell{});
  }
  Backend& be;
  Grid grid;
  int fg = 7, bg = 0;
  int curRow = 1, curCol = 1;
  bool curVisible = false;
  bool insertMode = false;  // the user's own Ins setting
  Key last = K_NONE;
  std::vector<Screen::Impl*> stack;
  std::string helpName = "MELVORA.HLP";
  std::string defaultTopic;

  Rect area() const;  // the top screen, or the whole screen
  // Writes one cell at an absolute position; outside the grid it is dropped.
  void put(int row, int col, std::uint8_t ch, int fg, int bg);
  void putText(int row, int col, std::string_view text, int fg, int bg, const Rect& clip);
  void present();
  // Takes one key for a procedure: presents first; resize redraws, hang-up ends the program.
  Key take();
  Key peek();
};

// Text, number and mask pictures: the variable's value as the field shows it, and back.
std::string formatField(const Item& it);  // the var through the picture, `width` chars
std::string formatNumber(std::int64_t v, const Picture& p);
// Parses a number field's text; nullopt when invalid. `bad` gets the first bad place.
std::optional<std::int64_t> parseNumber(const std::string& text, const Picture& p, int* bad);
int fieldWidth(const Item& it);

// How the read of one field ended: returned to the procedure, or moved to another field
// (the read goes on there; a target below 1 returns with the key).
enum class ReadOutcome { Return, BackTo };
struct ReadResult {
  ReadOutcome how = ReadOutcome::Return;
  Key key = K_NONE;
  int target = 0;
};

struct Screen::Impl {
  Impl(Console& c, ScreenDecl d);
  Console& con;
  Console::Impl& ci;
  ScreenDecl d;
  Grid saved;
  bool savedCursor = false;
  int savedRow = 1, savedCol = 1;
  std::vector<int> fields;  // item index of each field, in order
  // Menu items: the colours of the cells each stands on, taken when the screen opened.
  std::vector<std::vector<std::pair<int, int>>> menuColours;  // by item index
  int next = 1, current = 0, choice = 0;
  int highlight = 0;  // the menu item highlighted when an alerted key ended the menu read
  Key last = K_NONE;
  bool selAll = false;
  std::set<Key> alerts;

  int absRow(int r) const { return d.row + r - 1; }
  int absCol(int c) const { return d.col + c - 1; }
  Rect rect() const { return {d.row, d.col, d.rows, d.cols}; }
  int colourFg(const Item& it) const { return it.fg < 0 ? d.fg : it.fg; }
  int colourBg(const Item& it) const { return it.bg < 0 ? d.bg : it.bg; }
  Item& field(int n) { return d.items[fields[n - 1]]; }

  void draw();
  void drawItem(std::size_t index);
  void showField(const Item& it, const std::string& text, int fg, int bg);
  std::string cellsText(int row, int col, int n) const;  // relative position
  void displayItem(const Item& it);
  bool storeField(Item& it, int* bad);  // cells to variable; false: invalid
  void eraseItem(Item& it);

  using Outcome = ReadOutcome;
  using Result = ReadResult;
  Result readEntry(Item& it, int n);
  Result readMemo(Item& it, int n);
  Result readPause(Item& it, int n);
  Result readMenu(Item& it, int n);
  Result readList(Item& it, int n);
  // A key for a field: alerted keys and help handled here. Returns true with `k` set for the
  // field, false when the read must end with `k` (alerted).
  bool nextKey(const Item& it, Key& k);
  int backTarget(const Item& it, int n) const;
};

// The single-line box: corners and lines of code page 437.
void drawFrame(Console::Impl& ci, int row, int col, int rows, int cols, int fg, int bg,
               const Rect& clip);
// A blank box with that frame, over the whole screen whatever screen is on top.
void drawBox(Console::Impl& ci, int row, int col, int rows, int cols, int fg, int bg);

// Held while something is drawn over every screen and waits for keys (help, the stop box):
// the cursor is hidden meanwhile, and the cells beneath and the cursor come back however the
// wait ends, an exception from the key read included.
class Overlay {
 public:
  explicit Overlay(Console::Impl& ci) : ci_(ci), saved_(ci.grid), cursorWas_(ci.curVisible) {
    ci_.curVisible = false;
  }
  ~Overlay() {
    ci_.grid = saved_;
    ci_.curVisible = cursorWas_;
  }
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

 private:
  Console::Impl& ci_;
  const Grid saved_;
  const bool cursorWas_;
};

}  // namespace melvora::screen

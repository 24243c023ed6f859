// Screens as data: the item builders, opening and closing a screen (what it covers is kept
// and put back), drawing its items, and moving values between variables and fields.
#include <algorithm>

#include "screen/internal.h"

namespace melvora::screen {

// Builds screen items from plain arguments, keeps an open screen's state and carries values
// between program variables and the console's cells. Opening a screen saves the grid and cursor,
// pushes the screen on the console's stack and draws the items in declaration order; closing puts
// the saved state back, so screens should close in reverse order of opening. Entry and display
// cells start blank, and values reach them only when the variables are displayed. Going the other
// way, a field's text is read back from the shared grid itself, checked against its picture and
// only then stored.
Var Var::text(std::string* s) {
  Var v;
  v.get = [s] { return *s; };
  v.set = [s](const std::string& t) { *s = t; };
  return v;
}

// The lambdas hold the bare pointer, so the variable must outlive each item using it. Only the
// numeric pair is set: with a text picture such a variable shows blanks and storing skips it.
Var Var::number(std::int64_t* n) {
  Var v;
  v.getNum = [n] { return *n; };
  v.setNum = [n](std::int64_t x) { *n = x; };
  return v;
}

Picture Picture::text(int width) {
  Picture p;
  p.kind = Kind::Text;
  p.width = std::max(0, width);
  return p;
}

// Decimals are held to 0 to 9, so a request for 12 gives 9.
Picture Picture::number(int width, int decimals, bool commas) {
  Picture p;
  p.kind = Kind::Number;
  p.width = std::max(0, width);
  p.decimals = std::clamp(decimals, 0, 9);
  p.commas = commas;
  return p;
}

Picture Picture::masked(std::string mask, std::function<bool(const std::string&)> valid) {
  Picture p;
  p.kind = Kind::Mask;
  // The width is taken before the mask is moved from; after the move its size could no longer be
  // relied on.
  p.width = static_cast<int>(mask.size());
  p.mask = std::move(mask);
  p.valid = std::move(valid);
  return p;
}

Item frame(int row, int col, int rows, int cols, int fg, int bg) {
  Item it;
  it.type = Item::Type::Frame;
  it.row = row, it.col = col, it.rows = rows, it.cols = cols, it.fg = fg, it.bg = bg;
  return it;
}

Item fill(int row, int col, int rows, int cols, std::uint8_t ch, int fg, int bg) {
  Item it;
  it.type = Item::Type::Fill;
  it.row = row, it.col = col, it.rows = rows, it.cols = cols, it.ch = ch, it.fg = fg, it.bg = bg;
  return it;
}

Item text(int row, int col, std::string text, int fg, int bg) {
  Item it;
  it.type = Item::Type::Text;
  it.row = row, it.col = col, it.fg = fg, it.bg = bg;
  // The length must be read before the text is moved into the item.
  it.cols = static_cast<int>(text.size());
  it.text = std::move(text);
  return it;
}

Item display(std::string id, int row, int col, Var var, Picture pic, int fg, int bg) {
  Item it;
  it.type = Item::Type::Display;
  it.id = std::move(id);
  it.row = row, it.col = col, it.fg = fg, it.bg = bg;
  it.cols = pic.width;
  it.var = std::move(var);
  it.picture = std::move(pic);
  return it;
}

Item entry(int row, int col, Var var, Picture pic, Options opt, std::string help) {
  Item it;
  it.type = Item::Type::Entry;
  it.row = row, it.col = col;
  it.cols = pic.width;
  it.var = std::move(var);
  it.picture = std::move(pic);
  it.options = opt;
  it.help = std::move(help);
  return it;
}

// Lines and width are raised to at least 1 first, and the picture's width is worked out from the
// raised values: 3 lines of 20 give one text of 60 characters.
Item memo(int row, int col, int lines, int width, Var var, Options opt, std::string help) {
  Item it;
  it.type = Item::Type::Memo;
  it.row = row, it.col = col, it.rows = std::max(1, lines), it.cols = std::max(1, width);
  it.var = std::move(var);
  it.picture = Picture::text(it.rows * it.cols);
  it.options = opt;
  it.help = std::move(help);
  return it;
}

Item pause(int row, int col, std::string prompt) {
  Item it;
  it.type = Item::Type::Pause;
  it.row = row, it.col = col;
  it.cols = static_cast<int>(prompt.size());
  it.text = std::move(prompt);
  return it;
}

Item menuField(int row, int col, Var var, std::vector<MenuItem> items) {
  Item it;
  it.type = Item::Type::Menu;
  it.row = row, it.col = col;
  it.var = std::move(var);
  it.menu = std::move(items);
  return it;
}

// The item keeps the barRow pointer itself, so the int it points to must live as long as the item.
Item list(int row, int col, int rows, int cols, int* barRow, std::function<bool(int)> filled,
          int fg, int bg) {
  Item it;
  it.type = Item::Type::List;
  it.row = row, it.col = col, it.rows = std::max(1, rows), it.cols = cols, it.fg = fg, it.bg = bg;
  it.barRow = barRow;
  it.filled = std::move(filled);
  return it;
}

// Draws nothing and has no width, yet isReadable counts it, so it takes a field number like an
// entry does.
Item stop(int row, int col) {
  Item it;
  it.type = Item::Type::Stop;
  it.row = row, it.col = col, it.cols = 0;
  return it;
}

void drawFrame(Console::Impl& ci, int row, int col, int rows, int cols, int fg, int bg,
               const Rect& clip) {
  if (rows < 1 || cols < 1) return;
  auto at = [&](int r, int c, std::uint8_t ch) {
    // The clip's far edges are exclusive: a clip at row 5 with 3 rows lets through rows 5, 6 and
    // 7.
    if (r < clip.row || r >= clip.row + clip.rows || c < clip.col || c >= clip.col + clip.cols)
      return;
    ci.put(r, c, ch, fg, bg);
  };
  const int bottom = row + rows - 1, right = col + cols - 1;
  for (int c = col + 1; c < right; ++c) at(row, c, 0xC4), at(bottom, c, 0xC4);
  for (int r = row + 1; r < bottom; ++r) at(r, col, 0xB3), at(r, right, 0xB3);
  // The corners come after the lines and their order settles thin frames: with one row, the bottom
  // corners overwrite the top ones; with one column, the right ones overwrite the left.
  at(row, col, 0xDA);
  at(row, right, 0xBF);
  at(bottom, col, 0xC0);
  at(bottom, right, 0xD9);
}

// Clips to a default Rect, which is the whole display, so the box is not held within the top
// screen. The blanks go first because they would wipe out the frame.
void drawBox(Console::Impl& ci, int row, int col, int rows, int cols, int fg, int bg) {
  const Rect all{};
  for (int r = 0; r < rows; ++r)
    ci.putText(row + r, col, std::string(static_cast<std::size_t>(std::max(0, cols)), ' '), fg, bg,
               all);
  drawFrame(ci, row, col, rows, cols, fg, bg, all);
}

int fieldWidth(const Item& it) {
  switch (it.type) {
    case Item::Type::Entry:
    case Item::Type::Display:
      return it.picture.width;
    case Item::Type::Memo:
      return it.cols;
    default:
      return std::max(0, it.cols);
  }
}

namespace {
// Works both ways: short text gets blanks on the right, long text loses its end.
std::string fit(std::string s, std::size_t n) {
  s.resize(n, ' ');
  return s;
}

// Decides which items get a field number. Adding a type here shifts the numbers of the fields
// declared after it.
bool isReadable(Item::Type t) {
  switch (t) {
    case Item::Type::Entry:
    case Item::Type::Memo:
    case Item::Type::Pause:
    case Item::Type::Menu:
    case Item::Type::List:
    case Item::Type::Stop:
      return true;
    default:
      return false;
  }
}
}  // namespace

// A missing getter is not an error: a number shows as 0 and a text as blanks.
std::string formatField(const Item& it) {
  const Picture& p = it.picture;
  const auto w = static_cast<std::size_t>(std::max(0, p.width));
  if (p.kind == Picture::Kind::Number) {
    return formatNumber(it.var.getNum ? it.var.getNum() : 0, p);
  }
  return fit(it.var.get ? it.var.get() : std::string(), w);
}

// ---- Screen ----

Screen::Impl::Impl(Console& c, ScreenDecl decl) : con(c), ci(c.impl()), d(std::move(decl)) {
  // A screen that does not fit is cut to the display rather than drawn outside it.
  d.row = std::clamp(d.row, 1, ROWS);
  d.col = std::clamp(d.col, 1, COLS);
  // Relies on row and col having been clamped above: ROWS - row + 1 is then at least 1, which
  // std::clamp needs for its upper bound. A screen starting on the last row is left with one row.
  d.rows = std::clamp(d.rows, 1, ROWS - d.row + 1);
  d.cols = std::clamp(d.cols, 1, COLS - d.col + 1);
  d.fg = std::clamp(d.fg, 0, 15);
  d.bg = std::clamp(d.bg, 0, 7);
  // Field numbers start at 1 and skip items that are not read. For a frame, an entry, a text and
  // an entry, fields holds {1, 3}, so field 2 is item 3.
  for (std::size_t i = 0; i < d.items.size(); ++i)
    if (isReadable(d.items[i].type)) fields.push_back(static_cast<int>(i));
  // One slot for each item, menu or not, so that drawItem can use the item's own index.
  menuColours.resize(d.items.size());
}

Screen::Screen(Console& con, ScreenDecl decl)
    : impl_(std::make_unique<Impl>(con, std::move(decl))) {
  Impl& m = *impl_;
  // Must come before draw(), or closing would put back this screen's own cells instead of those it
  // covered.
  m.saved = m.ci.grid;
  m.savedCursor = m.ci.curVisible;
  m.savedRow = m.ci.curRow;
  m.savedCol = m.ci.curCol;
  // The stack holds a plain pointer. It stays good because Impl lives on the heap under impl_, and
  // the destructor takes it out again.
  m.ci.stack.push_back(&m);
  m.draw();
}

Screen::~Screen() {
  Impl& m = *impl_;
  m.ci.grid = m.saved;
  m.ci.curVisible = m.savedCursor;
  m.ci.curRow = m.savedRow;
  m.ci.curCol = m.savedCol;
  auto& st = m.ci.stack;
  st.erase(std::remove(st.begin(), st.end(), &m), st.end());
  // Colours set for this screen's texts go back to the screen beneath.
  m.con.screenColours();
}

// A fill size of 0 or less means the full height or width. A smaller fill clears only the top left
// part and leaves the covered cells showing in the rest. Items follow in order, so later ones draw
// over earlier ones.
void Screen::Impl::draw() {
  const int fr = d.fillRows > 0 ? std::min(d.fillRows, d.rows) : d.rows;
  const int fc = d.fillCols > 0 ? std::min(d.fillCols, d.cols) : d.cols;
  for (int r = 0; r < fr; ++r)
    for (int c = 0; c < fc; ++c) ci.put(d.row + r, d.col + c, ' ', d.fg, d.bg);
  ci.fg = d.fg, ci.bg = d.bg;
  for (std::size_t i = 0; i < d.items.size(); ++i) drawItem(i);
}

void Screen::Impl::drawItem(std::size_t index) {
  Item& it = d.items[index];
  const int fg = colourFg(it), bg = colourBg(it);
  const Rect clip = rect();
  const int r0 = absRow(it.row), c0 = absCol(it.col);
  switch (it.type) {
    case Item::Type::Frame:
      drawFrame(ci, r0, c0, it.rows, it.cols, fg, bg, clip);
      break;
    case Item::Type::Fill:
      for (int r = 0; r < it.rows; ++r)
        ci.putText(r0 + r, c0, std::string(static_cast<std::size_t>(std::max(0, it.cols)), it.ch),
                   fg, bg, clip);
      break;
    case Item::Type::Text:
    case Item::Type::Pause:
      ci.putText(r0, c0, it.text, fg, bg, clip);
      break;
    case Item::Type::Display:
    case Item::Type::Entry:
      // Only blanks in the field's colours; the value waits for displayItem.
      ci.putText(r0, c0, std::string(static_cast<std::size_t>(fieldWidth(it)), ' '), fg, bg, clip);
      break;
    case Item::Type::Memo:
      for (int r = 0; r < it.rows; ++r)
        ci.putText(r0 + r, c0, std::string(static_cast<std::size_t>(it.cols), ' '), fg, bg, clip);
      break;
    case Item::Type::Menu: {
      auto& colours = menuColours[index];
      // A redraw comes through here again; without the clear, the colours would pile up and no
      // longer match the menu's entries by index.
      colours.clear();
      for (const MenuItem& mi : it.menu) {
        const int r = absRow(mi.row), c = absCol(mi.col);
        std::pair<int, int> under{d.fg, d.bg};
        if (r >= 1 && r <= ROWS && c >= 1 && c <= COLS) {
          // Menu entries take the colours already in the grid under their first character, so a
          // fill meant as their background must be declared before the menu.
          const Cell& cell = ci.grid[r - 1][c - 1];
          under = {cell.fg, cell.bg};
        }
        colours.push_back(under);
        ci.putText(r, c, mi.text, under.first, under.second, clip);
      }
      break;
    }
    // Changes colours only and leaves the characters as they are. It writes to the grid directly,
    // without put's bounds check, so the clip test is what keeps the indexes valid; the
    // constructor's clamps keep that clip inside the grid.
    case Item::Type::List:
      for (int r = 0; r < it.rows; ++r)
        for (int c = 0; c < it.cols; ++c) {
          const int rr = r0 + r, cc = c0 + c;
          if (rr < clip.row || rr >= clip.row + clip.rows || cc < clip.col ||
              cc >= clip.col + clip.cols)
            continue;
          Cell& cell = ci.grid[rr - 1][cc - 1];
          cell.fg = static_cast<std::uint8_t>(fg);
          cell.bg = static_cast<std::uint8_t>(bg);
        }
      break;
    case Item::Type::Stop:
      break;
  }
}

void Screen::Impl::showField(const Item& it, const std::string& text, int fg, int bg) {
  const Rect clip = rect();
  if (it.type == Item::Type::Memo) {
    for (int r = 0; r < it.rows; ++r) {
      // Memo text is one string without line breaks, cut every cols characters. With 20 columns
      // the third line starts at 40; a text of 45 characters gives it 5, padded to 20. The size
      // test matters because substr throws when the start lies past the end.
      const std::size_t from = static_cast<std::size_t>(r * it.cols);
      std::string line =
          from < text.size() ? text.substr(from, static_cast<std::size_t>(it.cols)) : std::string();
      line.resize(static_cast<std::size_t>(it.cols), ' ');
      ci.putText(absRow(it.row + r), absCol(it.col), line, fg, bg, clip);
    }
    return;
  }
  std::string t = text;
  // Padding to the full width overwrites whatever a longer earlier value left in the cells.
  t.resize(static_cast<std::size_t>(fieldWidth(it)), ' ');
  ci.putText(absRow(it.row), absCol(it.col), t, fg, bg, clip);
}

// Places outside the display read as blanks, so the result has exactly n characters when n is not
// negative.
std::string Screen::Impl::cellsText(int row, int col, int n) const {
  std::string s;
  for (int i = 0; i < n; ++i) {
    const int r = absRow(row), c = absCol(col + i);
    s += (r >= 1 && r <= ROWS && c >= 1 && c <= COLS) ? static_cast<char>(ci.grid[r - 1][c - 1].ch)
                                                      : ' ';
  }
  return s;
}

void Screen::Impl::displayItem(const Item& it) {
  switch (it.type) {
    case Item::Type::Entry:
    case Item::Type::Display:
      showField(it, formatField(it), colourFg(it), colourBg(it));
      break;
    case Item::Type::Memo:
      showField(it, it.var.get ? it.var.get() : std::string(), colourFg(it), colourBg(it));
      break;
    default:
      break;
  }
}

// Clears both the cells and the variable. A number's cells go blank while its variable becomes 0,
// so displaying it again shows the zero. A text variable gets blanks to the full width, not an
// empty string; a 3 by 20 memo gets 60.
void Screen::Impl::eraseItem(Item& it) {
  switch (it.type) {
    case Item::Type::Entry:
    case Item::Type::Display:
    case Item::Type::Memo:
      showField(it, std::string(), colourFg(it), colourBg(it));
      if (it.picture.kind == Picture::Kind::Number) {
        if (it.var.setNum) it.var.setNum(0);
      } else if (it.var.set) {
        const int n = it.type == Item::Type::Memo ? it.rows * it.cols : it.picture.width;
        it.var.set(std::string(static_cast<std::size_t>(n), ' '));
      }
      break;
    default:
      break;
  }
}

namespace {
// The mask's text with every digit place blank and every fixed place its mark, or blanks
// everywhere if no digit was given.
std::string normaliseMask(const std::string& text, const std::string& mask) {
  // Only digit places count. With the mask "##/##", the text "  /  " holds no digit and becomes
  // five blanks, while "12 31" becomes "12/31".
  bool any = false;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i] == '#' && i < text.size() && text[i] != ' ') any = true;
  if (!any) return std::string(mask.size(), ' ');
  std::string t = text;
  t.resize(mask.size(), ' ');
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i] != '#') t[i] = mask[i];
  return t;
}
}  // namespace

// Takes the text from the grid, so the cells must still show this field and not something drawn
// over it. When it returns false the variable is untouched and bad, if given, holds the offending
// place. Items other than entries and memos have nothing to store and count as valid.
bool Screen::Impl::storeField(Item& it, int* bad) {
  if (bad) *bad = 0;
  if (it.type == Item::Type::Memo) {
    std::string all;
    for (int r = 0; r < it.rows; ++r) all += cellsText(it.row + r, it.col, it.cols);
    if (it.var.set) it.var.set(all);
    return true;
  }
  if (it.type != Item::Type::Entry) return true;
  const Picture& p = it.picture;
  std::string t = cellsText(it.row, it.col, p.width);
  switch (p.kind) {
    case Picture::Kind::Text: {
      if (it.options.upper)
        for (char& ch : t) ch = asciiUpper(ch);
      if (it.options.leftJustify) {
        const auto first = t.find_first_not_of(' ');
        // "  AB " becomes "AB   ". An all-blank field needs its own case because substr throws
        // when given npos.
        t = first == std::string::npos ? std::string() : t.substr(first);
        t.resize(static_cast<std::size_t>(p.width), ' ');
      }
      if (it.var.set) it.var.set(t);
      break;
    }
    case Picture::Kind::Number: {
      int at = 0;
      const auto v = parseNumber(t, p, &at);
      if (!v) {
        if (bad) *bad = at;
        return false;
      }
      if (it.var.setNum) it.var.setNum(*v);
      break;
    }
    case Picture::Kind::Mask: {
      for (std::size_t i = 0; i < p.mask.size(); ++i) {
        const char ch = i < t.size() ? t[i] : ' ';
        // Blanks pass as digits not yet given. Fixed places are not checked, since normaliseMask
        // rewrites them.
        if (p.mask[i] == '#' && ch != ' ' && (ch < '0' || ch > '9')) {
          if (bad) *bad = static_cast<int>(i);
          return false;
        }
      }
      t = normaliseMask(t, p.mask);
      // The caller's check sees the normalised text, and sees it for an empty field too, as all
      // blanks. A refusal concerns the whole value, so bad points to the first digit place.
      if (p.valid && !p.valid(t)) {
        if (bad)
          *bad = static_cast<int>(p.mask.find('#') == std::string::npos ? 0 : p.mask.find('#'));
        return false;
      }
      if (it.var.set) it.var.set(t);
      break;
    }
  }
  return true;
}

// ---- fields and variables ----

void Screen::displayFields(int first, int last) {
  Impl& m = *impl_;
  // Zero for both means all items, display items included, though these have no field number.
  // Otherwise a last of 0 means just the first: (3, 0) shows field 3, and (4, 9) on a screen of 5
  // shows 4 and 5.
  if (first == 0 && last == 0) {
    for (const Item& it : m.d.items) m.displayItem(it);
    return;
  }
  const int n = fieldCount();
  if (last == 0) last = first;
  for (int f = std::max(1, first); f <= std::min(n, last); ++f) m.displayItem(m.field(f));
}

void Screen::updateFields(int first, int last) {
  Impl& m = *impl_;
  const int n = fieldCount();
  // Unlike displayFields, this walks the numbered fields only, as display items are never stored.
  // With no fields, the min in the loop's bound keeps it from running.
  if (first == 0 && last == 0) first = 1, last = n;
  if (last == 0) last = first;
  for (int f = std::max(1, first); f <= std::min(n, last); ++f) {
    Item& it = m.field(f);
    // A value the picture refuses stays on screen and out of the variable.
    if (m.storeField(it, nullptr)) m.displayItem(it);
  }
}

void Screen::eraseFields(int first, int last) {
  Impl& m = *impl_;
  if (first == 0 && last == 0) {
    // Display items are erased here as well, which also resets the variables behind them.
    for (Item& it : m.d.items) m.eraseItem(it);
    return;
  }
  const int n = fieldCount();
  if (last == 0) last = first;
  for (int f = std::max(1, first); f <= std::min(n, last); ++f) m.eraseItem(m.field(f));
}

// Shows each display item with this id, so several places can share one; an unknown id does
// nothing.
void Screen::display(std::string_view id) {
  Impl& m = *impl_;
  for (const Item& it : m.d.items)
    if (it.type == Item::Type::Display && it.id == id) m.displayItem(it);
}

FieldPosition Screen::fieldPosition(int n) const {
  const Impl& m = *impl_;
  // A field number out of range gives all zeros, which no row on a screen can be, since rows count
  // from 1.
  if (n < 1 || n > fieldCount()) return {0, 0, 0, 0};
  const Item& it = m.d.items[m.fields[n - 1]];
  int rows = it.rows, cols = fieldWidth(it);
  if (it.type == Item::Type::Entry || it.type == Item::Type::Pause || it.type == Item::Type::Stop)
    rows = 1;
  // A menu's size is the reach of its entries from the item's own corner. With the menu at row 5,
  // column 10, an entry of 8 characters at row 7, column 10 gives 3 rows and 8 columns.
  if (it.type == Item::Type::Menu) {
    rows = 0, cols = 0;
    for (const MenuItem& mi : it.menu) {
      rows = std::max(rows, mi.row - it.row + 1);
      cols = std::max(cols, mi.col + static_cast<int>(mi.text.size()) - it.col);
    }
  }
  return {it.row, it.col, rows, cols};
}

// Returns the screen's own copy, with position, size and colours as clamped on opening. The
// reference is good only while the screen exists.
const ScreenDecl& Screen::decl() const {
  return impl_->d;
}
int Screen::fieldCount() const {
  return static_cast<int>(impl_->fields.size());
}

}  // namespace melvora::screen

// The console: the grid, the stack of open screens, the services that write to the top
// screen, and the one place keys are taken from the backend.
#include <algorithm>

#include "screen/internal.h"

namespace melvora::screen {

// The origin that blankArea, showText, cursor and scrollArea measure from: the screen at the top
// of the stack, or a default Rect when none is open.
Rect Console::Impl::area() const {
  if (stack.empty()) return {};
  return stack.back()->rect();
}

void Console::Impl::put(int row, int col, std::uint8_t ch, int f, int b) {
  // Rows and columns count from 1 and the grid from 0. A cell outside the console is dropped, so
  // callers may draw partly off the edge.
  if (row < 1 || row > ROWS || col < 1 || col > COLS) return;
  grid[row - 1][col - 1] =
      Cell{ch, static_cast<std::uint8_t>(f & 15), static_cast<std::uint8_t>(b & 7)};
}

void Console::Impl::putText(int row, int col, std::string_view text, int f, int b,
                            const Rect& clip) {
  if (row < clip.row || row >= clip.row + clip.rows) return;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int c = col + static_cast<int>(i);
    // Skips instead of stopping, because text that starts left of the clip can still run into it:
    // from column 3 with a clip at column 5, the third character is the first one drawn.
    if (c < clip.col || c >= clip.col + clip.cols) continue;
    put(row, c, static_cast<std::uint8_t>(text[i]), f, b);
  }
}

void Console::Impl::present() {
  be.present(grid, curRow, curCol, curVisible);
}

// Presents before each wait, so whatever was drawn since the last key is visible while the user
// decides. A hangup leaves as an exception, which ends the editing and help loops without each
// having to test for it.
Key Console::Impl::take() {
  for (;;) {
    present();
    const Key k = be.readKey(-1);
    if (k == K_HANGUP) throw ProgramExit{1};
    if (k == K_RESIZE || k == K_NONE) continue;  // the next present redraws
    return k;
  }
}

// Leaves an ordinary key in the backend for take(). Resize and hangup are consumed here, since a
// peeked resize would otherwise be found again on each pass.
Key Console::Impl::peek() {
  for (;;) {
    const Key k = be.peekKey();
    if (k == K_RESIZE) {
      be.readKey(0);
      present();
      continue;
    }
    if (k == K_HANGUP) {
      be.readKey(0);
      throw ProgramExit{1};
    }
    return k;
  }
}

Console::Console(Backend& backend) : impl_(std::make_unique<Impl>(backend)) {}
Console::~Console() = default;

Console::Impl& Console::impl() {
  return *impl_;
}
Backend& Console::backend() {
  return impl_->be;
}
const Grid& Console::grid() const {
  return impl_->grid;
}

std::unique_ptr<Screen> Console::open(ScreenDecl decl) {
  // The constructor registers itself on the stack and draws.
  return std::unique_ptr<Screen>(new Screen(*this, std::move(decl)));
}

// Clamps where put() masks: 20 on 9 becomes 15 on 7 here, whereas put() would have turned it into
// 4 on 1.
void Console::setColours(int fg, int bg) {
  impl_->fg = std::clamp(fg, 0, 15);
  impl_->bg = std::clamp(bg, 0, 7);
}

void Console::screenColours() {
  if (impl_->stack.empty()) {
    setColours(7, 0);
  } else {
    setColours(impl_->stack.back()->d.fg, impl_->stack.back()->d.bg);
  }
}

namespace {
// A rectangle given relative to the top screen, cut to that screen.
Rect relative(const Rect& a, int row, int col, int rows, int cols) {
  // Row 1, column 1 is the corner of the screen itself. For a screen at row 5 with 10 rows, a
  // request for 6 rows from row 8 starts at console row 12 and is cut to 3 rows.
  Rect r{a.row + row - 1, a.col + col - 1, rows, cols};
  const int top = std::max(r.row, a.row), left = std::max(r.col, a.col);
  const int bottom = std::min(r.row + r.rows, a.row + a.rows);
  const int right = std::min(r.col + r.cols, a.col + a.cols);
  // Without any overlap the size becomes zero, never negative, so the callers' loops do nothing.
  return {top, left, std::max(0, bottom - top), std::max(0, right - left)};
}
}  // namespace

void Console::blankArea(int row, int col, int rows, int cols) {
  const Rect r = relative(impl_->area(), row, col, rows, cols);
  for (int i = 0; i < r.rows; ++i)
    for (int j = 0; j < r.cols; ++j) impl_->put(r.row + i, r.col + j, ' ', impl_->fg, impl_->bg);
}

void Console::blankScreen() {
  if (impl_->stack.empty()) {
    blankArea(1, 1, ROWS, COLS);
    return;
  }
  // A positive fillRows or fillCols replaces the declared size, but blankArea still cuts the
  // result to the screen's rectangle.
  const ScreenDecl& d = impl_->stack.back()->d;
  blankArea(1, 1, d.fillRows > 0 ? d.fillRows : d.rows, d.fillCols > 0 ? d.fillCols : d.cols);
}

void Console::showText(int row, int col, std::string_view text) {
  const Rect a = impl_->area();
  impl_->putText(a.row + row - 1, a.col + col - 1, text, impl_->fg, impl_->bg, a);
}

// The position is held within the console, not within the top screen, and reaches the backend with
// the next present().
void Console::cursor(int row, int col) {
  const Rect a = impl_->area();
  impl_->curRow = std::clamp(a.row + row - 1, 1, ROWS);
  impl_->curCol = std::clamp(a.col + col - 1, 1, COLS);
  impl_->curVisible = true;
}

void Console::cursorHide() {
  impl_->curVisible = false;
}

// A positive n moves the contents up, a negative one down, and the rows set free are blanked in
// the current colours. With 5 rows and n = 2, rows 3 to 5 move to 1 to 3 and rows 4 and 5 are
// blanked.
void Console::scrollArea(int row, int col, int rows, int cols, int n) {
  const Rect r = relative(impl_->area(), row, col, rows, cols);
  if (r.rows <= 0 || r.cols <= 0 || n == 0) return;
  Grid& g = impl_->grid;
  const Cell blank{' ', static_cast<std::uint8_t>(impl_->fg), static_cast<std::uint8_t>(impl_->bg)};
  // A shift of the whole height or more copies nothing and just blanks the area.
  const int shift = std::min(std::abs(n), r.rows);
  auto copyRow = [&](int to, int from) {
    for (int j = 0; j < r.cols; ++j) g[to - 1][r.col - 1 + j] = g[from - 1][r.col - 1 + j];
  };
  auto blankRow = [&](int at) {
    for (int j = 0; j < r.cols; ++j) g[at - 1][r.col - 1 + j] = blank;
  };
  if (n > 0) {
    // Runs from the top so that each row is read before it is overwritten; the downward scroll
    // runs from the bottom for the same reason.
    for (int i = r.row; i + shift < r.row + r.rows; ++i) copyRow(i, i + shift);
    for (int i = r.row + r.rows - shift; i < r.row + r.rows; ++i) blankRow(i);
  } else {
    for (int i = r.row + r.rows - 1; i - shift >= r.row; --i) copyRow(i, i - shift);
    for (int i = r.row; i < r.row + shift; ++i) blankRow(i);
  }
}

void Console::beep() {
  impl_->be.beep();
}

Key Console::waitingKey() {
  return impl_->peek();
}

// Records the key for lastKey(); waitingKey() leaves that record alone.
Key Console::waitForKey() {
  impl_->last = impl_->take();
  return impl_->last;
}

Key Console::lastKey() const {
  return impl_->last;
}

void Console::refresh() {
  impl_->present();
}

void Console::helpFile(const std::string& name) {
  impl_->helpName = name;
}
void Console::help(const std::string& topic) {
  // Eight characters is also the length to which topicLine cuts a topic's key in the help file.
  impl_->defaultTopic = topic.substr(0, 8);
}

std::string keyName(Key k) {
  static const char* const names[] = {
      "Backspace", "Enter",     "Esc",       "Tab",        "Shift-Tab", "Up",    "Down",
      "Left",      "Right",     "Home",      "End",        "PgUp",      "PgDn",  "Ins",
      "Del",       "Ctrl-PgUp", "Ctrl-PgDn", "Ctrl-Enter", "Ctrl-Esc",  "F1",    "Shift-F1",
      "F2",        "F3",        "F4",        "F5",         "F6",        "F7",    "F8",
      "F9",        "F10",       "Ctrl-Left", "Ctrl-Right", "Resize",    "Hangup"};
  if (k == K_NONE) return "none";
  if (k > 0 && k < 256) {
    // Control codes are named by the letter 64 places up: 1 gives Ctrl-A.
    if (k < 32) return "Ctrl-" + std::string(1, static_cast<char>('@' + k));
    return std::string(1, static_cast<char>(k));
  }
  // The names are found by distance from K_BACKSPACE, so the table must keep the order of the Key
  // constants, without gaps.
  const int i = k - K_BACKSPACE;
  if (i >= 0 && i < static_cast<int>(std::size(names))) return names[i];
  return "key " + std::to_string(k);
}

}  // namespace melvora::screen

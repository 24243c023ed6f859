// Editing inside entry fields (text, number and mask pictures), text fields of several lines,
// and pause fields.
#include <algorithm>

#include "screen/internal.h"

namespace melvora::screen {

namespace {
// Colours of a field while it is being edited; on leaving, it is redrawn in its own.
constexpr int EDIT_FG = 15, EDIT_BG = 0;

// A mode fixed by the field wins; otherwise the user's current setting applies.
bool insertMode(const Options& o, bool user) {
  return o.mode == Options::Mode::Insert ? true : o.mode == Options::Mode::Overwrite ? false : user;
}

ReadResult moveTo(int target, Key k) {
  return {ReadOutcome::BackTo, k, target};
}
ReadResult done(Key k) {
  return {ReadOutcome::Return, k, 0};
}

// Removes the character at `at`, closing up the rest and leaving a blank at the end.
void removeAt(std::string& s, std::size_t at) {
  // Both helpers keep the string's length, which must go on matching the field's width. Removing
  // at 1 turns "ABC " into "AC  ".
  if (at >= s.size()) return;
  s.erase(at, 1);
  s.push_back(' ');
}

// Inserts at `at` if the last place is free; false (nothing lost) if it is not.
bool insertAt(std::string& s, std::size_t at, char c) {
  // Only a blank in the last place makes room: "AB  " takes an X at 1 and becomes "AXB ", while
  // "ABCD" refuses it.
  if (s.empty() || s.back() != ' ' || at >= s.size()) return false;
  s.pop_back();
  s.insert(at, 1, c);
  return true;
}
}  // namespace

// Edits a copy of the field's cells, and the variable changes only when storeField accepts them.
// Enter, Tab and Down must pass that check to leave; Esc, Up and Shift-Tab leave without storing,
// so a faulty value cannot hold the user in the field.
ReadResult Screen::Impl::readEntry(Item& it, int n) {
  const Picture& p = it.picture;
  const int w = fieldWidth(it);
  int pos = 0;
  if (selAll) {
    int bad = 0;
    // Under Select all the field is taken as it stands, without waiting for a key.
    if (storeField(it, &bad)) {
      displayItem(it);
      return done(K_NONE);
    }
    // The value will not go in: Select all stops here and the user puts it right.
    selAll = false;
    ci.be.beep();
    pos = bad;
  }
  if (w <= 0) return done(K_NONE);
  // In a mask only the '#' places can be edited. With "##/##" the cursor starts at 0, goes from 1
  // to 3, and ends at 4.
  const bool isMask = p.kind == Picture::Kind::Mask;
  auto editable = [&](int i) {
    return !isMask || (i < static_cast<int>(p.mask.size()) && p.mask[i] == '#');
  };
  auto firstPlace = [&] {
    for (int i = 0; i < w; ++i)
      if (editable(i)) return i;
    return 0;
  };
  auto lastPlace = [&] {
    for (int i = w - 1; i >= 0; --i)
      if (editable(i)) return i;
    return 0;
  };
  auto nextPlace = [&](int i) {  // -1: none after i
    for (int j = i + 1; j < w; ++j)
      if (editable(j)) return j;
    return -1;
  };
  auto prevPlace = [&](int i) {
    for (int j = i - 1; j >= 0; --j)
      if (editable(j)) return j;
    return -1;
  };

  std::string buf = cellsText(it.row, it.col, w);
  if (it.options.upper)
    for (char& c : buf) c = asciiUpper(c);
  // An empty mask gets its fixed characters back, because the user can enter only digits and
  // blanks: "##/##" starts as "  /  ".
  if (isMask && buf.find_first_not_of(' ') == std::string::npos)
    for (int i = 0; i < w; ++i)
      if (!editable(i)) buf[static_cast<std::size_t>(i)] = p.mask[static_cast<std::size_t>(i)];
  // Keeps the position of a fault found under Select all, provided that place can be edited.
  if (pos == 0 || !editable(pos)) pos = firstPlace();
  bool ins = insertMode(it.options, ci.insertMode);
  // A number is retyped rather than edited: the first character typed clears it.
  bool fresh = p.kind == Picture::Kind::Number;
  // The cursor is shared by the whole console, so its state is saved here and put back by finish.
  const bool cursorWas = ci.curVisible;
  const int cursorRow = ci.curRow, cursorCol = ci.curCol;

  auto finish = [&](Result r) {
    ci.curVisible = cursorWas, ci.curRow = cursorRow, ci.curCol = cursorCol;
    // Reads the cells rather than buf, because after a successful store displayItem has redrawn
    // the field and buf is out of date.
    showField(it, cellsText(it.row, it.col, w), colourFg(it), colourBg(it));
    return r;
  };
  // Cells to variable; false (with a beep and the cursor on the fault) if refused.
  auto complete = [&]() {
    int bad = 0;
    if (storeField(it, &bad)) {
      displayItem(it);
      return true;
    }
    ci.be.beep();
    // The fault's position is brought inside the field, since it is used as an index into buf.
    pos = std::clamp(bad, 0, w - 1);
    return false;
  };

  for (;;) {
    // Puts buf into the cells before the next key is handled; complete() stores from the cells,
    // not from buf.
    showField(it, buf, EDIT_FG, EDIT_BG);
    ci.curRow = absRow(it.row), ci.curCol = absCol(it.col + pos), ci.curVisible = true;
    Key k;
    if (!nextKey(it, k)) return finish(done(k));
    // Any key ends the fresh state, so moving the cursor first allows a number to be edited in
    // place. Keys that are refused with a beep restore it.
    const bool wasFresh = fresh;
    fresh = false;
    switch (k) {
      case K_ENTER:
      case K_TAB:
      case K_DOWN:
        if (complete()) return finish(done(k));
        break;
      case K_ESC:
        return finish(moveTo(backTarget(it, n), k));
      case K_UP:
      case K_SHIFT_TAB:
        return finish(moveTo(n - 1, k));
      case K_LEFT:
        if (int j = prevPlace(pos); j >= 0) pos = j;
        break;
      case K_RIGHT:
        if (int j = nextPlace(pos); j >= 0) pos = j;
        break;
      case K_HOME:
        pos = firstPlace();
        break;
      case K_END:
        if (isMask) {
          pos = lastPlace();
        } else {
          const auto last = buf.find_last_not_of(' ');
          // One past the last character, but never beyond the last cell: in a field of 5, "AB"
          // gives 2 and "ABCDE" gives 4.
          pos = last == std::string::npos ? 0 : std::min(static_cast<int>(last) + 1, w - 1);
        }
        break;
      case K_BACKSPACE:
        if (isMask) {
          // Blanks the previous digit without closing up, as a shift would move the mask's fixed
          // characters.
          if (int j = prevPlace(pos); j >= 0) pos = j, buf[static_cast<std::size_t>(pos)] = ' ';
        } else if (pos > 0) {
          --pos;
          removeAt(buf, static_cast<std::size_t>(pos));
        } else {
          ci.be.beep();
        }
        break;
      case K_DEL:
        if (isMask) {
          buf[static_cast<std::size_t>(pos)] = ' ';
        } else {
          removeAt(buf, static_cast<std::size_t>(pos));
        }
        break;
      case K_INS:
        ins = !ins;
        // The new mode carries over to other fields only if this one follows the user's setting;
        // otherwise it lasts until the field is left.
        if (it.options.mode == Options::Mode::User) ci.insertMode = ins;
        break;
      default: {
        if (!isDisplayable(k)) {
          ci.be.beep();
          fresh = wasFresh;
          break;
        }
        char c = static_cast<char>(k);
        if (it.options.upper) c = asciiUpper(c);
        bool ok = true;
        if (p.kind == Picture::Kind::Number) {
          // Tests single characters only, so "1-2" can be typed where a minus is allowed.
          ok = (c >= '0' && c <= '9') || (c == '-' && p.negative) || c == ' ' ||
               (c == '.' && p.decimals > 0);
        } else if (isMask) {
          ok = (c >= '0' && c <= '9') || c == ' ';
        }
        if (!ok) {
          ci.be.beep();
          fresh = wasFresh;
          break;
        }
        // Typing 7 over "12.50" leaves just "7", not "72.50".
        if (wasFresh) buf.assign(static_cast<std::size_t>(w), ' '), pos = 0;
        if (ins && !isMask) {
          if (!insertAt(buf, static_cast<std::size_t>(pos), c)) {
            ci.be.beep();
            break;
          }
        } else {
          buf[static_cast<std::size_t>(pos)] = c;
        }
        const int j = nextPlace(pos);
        if (j >= 0) {
          pos = j;
        } else if (it.options.immediate) {
          // The character just typed is only in buf, so it must be shown before complete() reads
          // the cells.
          showField(it, buf, EDIT_FG, EDIT_BG);
          if (complete()) return finish(done(k));
        }
        break;
      }
    }
  }
}

// Edits R separate lines of C characters each. Text does not flow between them: inserting and
// deleting shift only the current line.
ReadResult Screen::Impl::readMemo(Item& it, int n) {
  const int R = it.rows, C = it.cols;
  if (R < 1 || C < 1) return done(K_NONE);
  if (selAll) {
    storeField(it, nullptr);
    return done(K_NONE);
  }
  std::vector<std::string> lines;
  for (int r = 0; r < R; ++r) lines.push_back(cellsText(it.row + r, it.col, C));
  if (it.options.upper)
    for (auto& l : lines)
      for (char& c : l) c = asciiUpper(c);
  int r = 0, c = 0;
  bool ins = insertMode(it.options, ci.insertMode);
  const bool cursorWas = ci.curVisible;
  const int cursorRow = ci.curRow, cursorCol = ci.curCol;
  auto show = [&](int fg, int bg) {
    // The lines are joined without separators, row after row, each padded to its full width.
    std::string all;
    for (auto& l : lines) all += l;
    showField(it, all, fg, bg);
  };
  auto finish = [&](Result res, bool store) {
    ci.curVisible = cursorWas, ci.curRow = cursorRow, ci.curCol = cursorCol;
    show(colourFg(it), colourBg(it));
    // Stores after the redraw, so that the cells hold the latest lines. No fault position is asked
    // for, and the field is left whatever the result.
    if (store) storeField(it, nullptr);
    return res;
  };
  for (;;) {
    show(EDIT_FG, EDIT_BG);
    ci.curRow = absRow(it.row + r), ci.curCol = absCol(it.col + c), ci.curVisible = true;
    Key k;
    if (!nextKey(it, k)) return finish(done(k), false);
    std::string& line = lines[static_cast<std::size_t>(r)];
    switch (k) {
      case K_ENTER:
        // Enter moves down a line and leaves the field only from the last one.
        if (r < R - 1) {
          ++r, c = 0;
          break;
        }
        return finish(done(k), true);
      case K_TAB:  // the next field, from any line, as in every other field
        return finish(done(k), true);
      case K_DOWN:
        if (r < R - 1) {
          ++r;
          break;
        }
        return finish(done(k), true);
      case K_UP:
        if (r > 0) {
          --r;
          break;
        }
        return finish(moveTo(n - 1, k), false);
      case K_SHIFT_TAB:
        return finish(moveTo(n - 1, k), false);
      case K_ESC:
        return finish(moveTo(backTarget(it, n), k), false);
      case K_LEFT:
        if (c > 0) {
          --c;
        } else if (r > 0) {
          // Left from the first column goes to the end of the line above; Right does the reverse.
          --r, c = C - 1;
        }
        break;
      case K_RIGHT:
        if (c < C - 1) {
          ++c;
        } else if (r < R - 1) {
          ++r, c = 0;
        }
        break;
      case K_HOME:
        c = 0;
        break;
      case K_END: {
        const auto last = line.find_last_not_of(' ');
        c = last == std::string::npos ? 0 : std::min(static_cast<int>(last) + 1, C - 1);
        break;
      }
      case K_BACKSPACE:
        if (c > 0) {
          --c;
          removeAt(line, static_cast<std::size_t>(c));
        } else {
          ci.be.beep();  // lines are not joined
        }
        break;
      case K_DEL:
        removeAt(line, static_cast<std::size_t>(c));
        break;
      case K_INS:
        ins = !ins;
        if (it.options.mode == Options::Mode::User) ci.insertMode = ins;
        break;
      default: {
        if (!isDisplayable(k)) {
          ci.be.beep();
          break;
        }
        char ch = static_cast<char>(k);
        if (it.options.upper) ch = asciiUpper(ch);
        if (ins) {
          if (!insertAt(line, static_cast<std::size_t>(c), ch)) {
            ci.be.beep();
            break;
          }
        } else {
          line[static_cast<std::size_t>(c)] = ch;
        }
        // A full line continues on the next one. At the very last cell the cursor stays put,
        // unless the field is immediate and so finishes.
        if (c < C - 1) {
          ++c;
        } else if (r < R - 1) {
          ++r, c = 0;
        } else if (it.options.immediate) {
          return finish(done(k), true);
        }
        break;
      }
    }
  }
}

// Stores nothing: keys other than Esc, Up and Shift-Tab pass on, and the result carries the key
// pressed.
ReadResult Screen::Impl::readPause(Item& it, int n) {
  if (selAll) return done(K_NONE);
  Key k;
  if (!nextKey(it, k)) return done(k);
  if (k == K_ESC) return moveTo(backTarget(it, n), k);
  if (k == K_UP || k == K_SHIFT_TAB) return moveTo(n - 1, k);
  return done(k);
}

}  // namespace melvora::screen

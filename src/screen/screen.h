// Screen and keyboard services: the 80 x 25 colour character screen, screens declared as
// data, the field-reading loop, alerted keys, the help window and the program-stop box.
//
// Positions count from 1. Inside an open screen, positions given to the services count from
// that screen's top left corner; with no screen open they are screen positions. Text is code
// page 437 bytes; every cell is drawn as its glyph, never as a control sequence.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace melvora::screen {

constexpr int ROWS = 25;
constexpr int COLS = 80;

// ---- keys ----
// 1..255: a character of code page 437 (32..254 displayable). Named keys from 256.
using Key = int;
enum : Key {
  K_NONE = 0,  // "none": the last key of a read completed by Select all; no key waiting
  K_BACKSPACE = 256,
  K_ENTER,
  K_ESC,
  K_TAB,
  K_SHIFT_TAB,
  K_UP,
  K_DOWN,
  K_LEFT,
  K_RIGHT,
  K_HOME,
  K_END,
  K_PGUP,
  K_PGDN,
  K_INS,
  K_DEL,
  K_CTRL_PGUP,
  K_CTRL_PGDN,
  K_CTRL_ENTER,
  K_CTRL_ESC,
  K_F1,
  K_SHIFT_F1,
  K_F2,
  K_F3,
  K_F4,
  K_F5,
  K_F6,
  K_F7,
  K_F8,
  K_F9,
  K_F10,
  K_CTRL_LEFT,
  K_CTRL_RIGHT,
  K_RESIZE,  // the terminal changed size (never reaches a procedure)
  K_HANGUP,  // the terminal went away or a stop signal came (never reaches a procedure)
};
// Upper case for ASCII letters only: every other byte (code page 437 letters too) stays.
inline char asciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
inline bool isDisplayable(Key k) { return k >= 32 && k <= 254; }
// Every byte isDisplayable refuses (control bytes and 255) becomes a blank, so text from a
// file or an error cannot move the cursor or start a terminal or printer command.
inline void blankUndisplayable(std::string& s) {
  for (char& c : s)
    if (!isDisplayable(static_cast<unsigned char>(c))) c = ' ';
}
std::string keyName(Key k);  // "Ctrl-Enter", "a", ... for test messages

// ---- cells ----
struct Cell {
  std::uint8_t ch = ' ';
  std::uint8_t fg = 7;  // 0-15
  std::uint8_t bg = 0;  // 0-7
  bool operator==(const Cell&) const = default;
};
using Grid = std::array<std::array<Cell, COLS>, ROWS>;

// ---- the platform: a real terminal, or the headless twin of the tests ----
class Backend {
 public:
  virtual ~Backend() = default;
  // Shows the grid; only what changed since the last call need be written.
  virtual void present(const Grid& grid, int cursorRow, int cursorCol, bool cursorVisible) = 0;
  // The next key; K_NONE if none comes within timeoutMs (-1: wait as long as it takes).
  virtual Key readKey(int timeoutMs) = 0;
  // The next key without taking it; K_NONE if none is buffered.
  virtual Key peekKey() = 0;
  virtual void beep() = 0;
};

// Thrown when the user ends the program (Esc in the program-stop box, the device-error
// prompt's Abort, the terminal hanging up). main() catches it; destructors close the files.
struct ProgramExit {
  int status = 0;
};

// ---- screens as data ----

// A variable that a field shows and edits. Text pictures use get/set; Number pictures
// getNum/setNum (the value scaled by 10^decimals).
struct Var {
  std::function<std::string()> get;
  std::function<void(const std::string&)> set;
  std::function<std::int64_t()> getNum;
  std::function<void(std::int64_t)> setNum;

  static Var text(std::string* s);
  static Var number(std::int64_t* n);
};

struct Picture {
  enum class Kind { Text, Number, Mask };
  Kind kind = Kind::Text;
  int width = 0;  // characters on screen
  // Number: right-aligned, leading zeros blank (0 shows as a single 0 in the last place);
  // `decimals` after the point, thousands separated by commas if `commas`.
  int decimals = 0;
  bool commas = false;
  // Number: what the variable can hold, so that a value beyond it is refused, never cut.
  // `max` is the largest magnitude, scaled as the variable (-1: as wide as the field shows).
  std::int64_t max = -1;
  bool negative = true;  // whether a minus sign is taken
  // Mask: '#' marks a digit position, every other character is fixed ("##:##:##").
  // The variable's text is what the mask shows; `valid` refuses an edited text (beep).
  std::string mask;
  std::function<bool(const std::string&)> valid;

  static Picture text(int width);
  static Picture number(int width, int decimals = 0, bool commas = false);
  static Picture masked(std::string mask, std::function<bool(const std::string&)> valid);
};

struct Options {
  enum class Mode { User, Insert, Overwrite };
  Mode mode = Mode::User;  // insert or overwrite while the field is edited
  bool upper = false;      // letters typed, and the value taken for editing, in capitals
  bool leftJustify = false;  // leading blanks removed when the value is stored
  bool immediate = false;  // completes by itself when its last position is typed
  bool numLock = false;    // nothing to do on a terminal
};

struct MenuItem {
  int row = 0, col = 0;  // within the screen
  std::string text;
};

struct Item {
  enum class Type {
    Frame,    // single-line box: row, col, rows, cols; colours
    Fill,     // rows x cols cells of character `ch` in fg/bg (blocks, shadows)
    Text,     // text at row, col; colours
    Display,  // display field: var through picture; `id` names it for display(id)
    Entry,    // entry field: var, picture, options, help
    Memo,     // text field: `rows` lines of `cols`, var holds rows*cols characters
    Pause,    // waits for one key; `text` is its prompt
    Menu,     // menu field: items; var holds the text of the item chosen last
    List,     // list field: `rows` rows from row, bar from col over `cols` columns
    Stop,     // an entry field never edited: reading it returns at once
  };
  Type type = Type::Text;
  int row = 1, col = 1;
  int rows = 1, cols = 0;
  int fg = -1, bg = -1;  // -1: the screen's colours
  std::uint8_t ch = ' ';  // Fill
  std::string text;       // Text, Pause prompt
  std::string id;         // Display
  Var var;
  Picture picture;
  Options options;
  std::string help;       // topic of a readable field
  int escTo = 0;          // field number Esc goes to (0: the previous field)
  std::vector<MenuItem> menu;
  // List: the bar row (1..rows) lives in the procedure; `filled(i)` tells whether row i
  // holds an entry. The bar is the list's colours reversed.
  int* barRow = nullptr;
  std::function<bool(int)> filled;
};

struct ScreenDecl {
  bool window = false;  // false: the whole screen
  int row = 1, col = 1, rows = ROWS, cols = COLS;
  int fg = 7, bg = 0;
  // The area blanked in the screen's colours when it opens, from its top left corner
  // (0: the whole screen). Cells outside it keep what lies beneath (shadow corners).
  int fillRows = 0, fillCols = 0;
  std::string help;
  std::vector<Item> items;
};

// Item builders, so that screens read as tables.
Item frame(int row, int col, int rows, int cols, int fg = -1, int bg = -1);
Item fill(int row, int col, int rows, int cols, std::uint8_t ch, int fg, int bg);
Item text(int row, int col, std::string text, int fg = -1, int bg = -1);
Item display(std::string id, int row, int col, Var var, Picture pic, int fg = -1, int bg = -1);
Item entry(int row, int col, Var var, Picture pic, Options opt = {}, std::string help = {});
Item memo(int row, int col, int lines, int width, Var var, Options opt = {},
          std::string help = {});
Item pause(int row, int col, std::string prompt = {});
Item menuField(int row, int col, Var var, std::vector<MenuItem> items);
Item list(int row, int col, int rows, int cols, int* barRow, std::function<bool(int)> filled,
          int fg = -1, int bg = -1);
Item stop(int row, int col);

struct FieldPosition {
  int row, col, rows, cols;
};

class Console;

// An open screen. It lives as long as the procedure that opened it: destroying it closes it
// and brings back exactly what it covered.
class Screen {
 public:
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Reads one field: entry and text fields are edited; pause, menu and list fields wait for
  // a key; a stop returns at once with the last key unchanged. Returns the field number.
  int readField();
  void selectField(int n);  // the next read starts at field n
  void selectRelative(int delta);  // current field +/- delta
  void selectAll();       // next reads complete each field without waiting, last key none
  bool selectingAll() const;
  void alertKey(Key k);
  void clearAlerts();
  void displayFields(int first = 0, int last = 0);  // variables to fields (0, 0: all)
  void updateFields(int first = 0, int last = 0);   // fields to variables
  void eraseFields(int first = 0, int last = 0);    // both blanked
  void display(std::string_view id);                // one display field
  Key lastKey() const;
  int currentField() const;
  int menuChoice() const;  // 1-based item chosen in the last menu read; 0: none
  // 1-based item highlighted when an alerted key ended the last menu read; 0: none.
  int menuHighlight() const;
  int nextField() const;
  int fieldCount() const;
  FieldPosition fieldPosition(int n) const;
  const ScreenDecl& decl() const;

 private:
  friend class Console;
  struct Impl;
  explicit Screen(Console& con, ScreenDecl decl);
  std::unique_ptr<Impl> impl_;
};

class Console {
 public:
  explicit Console(Backend& backend);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  std::unique_ptr<Screen> open(ScreenDecl decl);

  // ---- console services (positions relative to the top open screen) ----
  void setColours(int fg, int bg);
  void screenColours();  // back to the top screen's colours (7 on 0 with none open)
  void blankArea(int row, int col, int rows, int cols);
  void blankScreen();  // the top screen's area, or the whole screen
  void showText(int row, int col, std::string_view text);
  void cursor(int row, int col);
  void cursorHide();
  void scrollArea(int row, int col, int rows, int cols, int n);  // n > 0 up, < 0 down
  void beep();
  Key waitingKey();  // next buffered key, not taken (K_NONE: none)
  Key waitForKey();  // one key (F1 is not special here)
  Key lastKey() const;
  const Grid& grid() const;
  void refresh();  // present the grid now (reads refresh by themselves)

  // ---- help ----
  // The topic on editing a field, shown at the foot of every entry and text field's help.
  static constexpr const char* EDITING_TOPIC = "EDITKEYS";
  void helpFile(const std::string& name);  // looked up here, beside the program, data dir
  void help(const std::string& topic);     // the default topic
  // The help window; returns when it is closed. The text of `foot`, if the file has it, follows
  // the topic's under its title (the editing keys below an entry field's own help).
  void showHelp(const std::string& topic, const std::string& foot = {});

  // ---- the program-stop box ----
  // Shows 'text' in a box with "Press Esc to quit program, Enter to continue". Returns on
  // Enter or Ctrl-Enter, restoring what the box covered; throws ProgramExit on Esc/Ctrl-Esc.
  void programStop(std::string_view text);

  Backend& backend();
  struct Impl;
  Impl& impl();

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- the headless twin, for tests ----
class Headless : public Backend {
 public:
  // Keys are taken from the script in order; a read with the script exhausted throws
  // ScriptExhausted, so a test never hangs.
  struct ScriptExhausted {};
  void push(Key k);
  void push(std::initializer_list<Key> keys);
  void type(std::string_view cp437);  // each byte as a character key
  std::size_t pending() const;

  void present(const Grid& grid, int cursorRow, int cursorCol, bool cursorVisible) override;
  Key readKey(int timeoutMs) override;
  Key peekKey() override;
  void beep() override { ++beeps; }

  int beeps = 0;
  int presents = 0;
  Grid shown{};  // as last presented
  int cursorRow = 0, cursorCol = 0;
  bool cursorVisible = false;

  std::string row(int r) const;            // row r (1-based) of `shown` as 80 bytes
  std::string text(int r, int c, int n) const;
  Cell cell(int r, int c) const;
  std::string dump() const;                // 25 lines of text, then the colours

 private:
  std::vector<Key> script_;
  std::size_t next_ = 0;
};

}  // namespace melvora::screen

// Lookup tables: the table procedure and its nine instances.
//
// One procedure shows a data file in the order of one of its keys as a scrolling, paged list
// with a locator, and reaches the file's entry form for adds, changes and deletes. Every table
// of the program (the nine lookups, the two selection lists, the two all-selections views) is
// that procedure with a TableSpec: its file, key, shown columns, page rows, locator, form and
// screen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/data.h"

namespace melvora::lookup {

// A shown column: a field of the record at a column of the screen. Text fields are cut to the
// width; numbers are right-aligned, with asterisks when they do not fit.
struct Column {
  int field = -1;
  int col = 0;
  int width = 0;
};

struct TableSpec {
  store::File* file = nullptr;
  store::KeyRef key;
  // The field the locator sets. An entry keeps the key's declared components to put the file
  // back at it.
  int keyField = -1;
  std::vector<Column> columns;
  int pageRows = 20;

  // The list area within the screen: first row, and the columns the bar covers.
  int listRow = 5, listCol = 3, listCols = 77;

  // The locator: None (no prompt, characters are ignored), Text (the first characters of the
  // key field, up to `locatorWidth`), Number (digits, shown right-aligned).
  enum class Locator { None, Text, Number };
  Locator locator = Locator::Text;
  int locatorRow = 3, locatorCol = 0, locatorWidth = 0;

  // The entry form for add, change and delete; nullptr: the table has none.
  data::Procedure data::Procedures::*form = nullptr;

  bool countRecords = true;  // the records count display at countRow, countCol
  int countRow = 25, countCol = 75;

  // The exit and list entry stops (they show nothing).
  int stopRow = 25, stopCol = 79;

  // Selection lists do their start after the first read of the exit stop.
  bool startInExitStop = false;

  // Only the records whose `ownerField` holds `ownerCode` (the selections of one item). That
  // field must be the key's first component, so those records lie in one block of the key.
  int ownerField = -1;
  std::string ownerCode;

  // Frame, texts and help topic; the table adds its fields after these items.
  screen::ScreenDecl screen;
};

// Runs a table: browse mode, or select mode when the action code is 4 (Enter hands the marked
// record back in the record buffer with action code 0). Otherwise the action code is returned
// as it came.
void runTable(data::Context& ctx, const TableSpec& def);

// A frame line of `cols` cells: `first`, then the horizontal line (code page 437), then `last`.
// For separators and bottom lines that carry texts.
std::string boxLine(int cols, char first, char last);

void A_C_LKP(data::Context& ctx);
void A_T_LKP(data::Context& ctx);
void A_A_LKP(data::Context& ctx);
void A_M_LKP(data::Context& ctx);
void V_C_LKP(data::Context& ctx);
void V_T_LKP(data::Context& ctx);
void V_A_LKP(data::Context& ctx);
void V_M_LKP(data::Context& ctx);
void MEDIA_LKP(data::Context& ctx);

}  // namespace melvora::lookup

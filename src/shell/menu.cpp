#include "shell/menu.h"

namespace melvora::shell {

using screen::Key;

std::string centred(std::string_view text, int width) {
  std::string t(text.substr(0, static_cast<std::size_t>(width)));
  const int left = (width - static_cast<int>(t.size())) / 2;
  std::string out(static_cast<std::size_t>(left), ' ');
  out += t;
  out.resize(static_cast<std::size_t>(width), ' ');
  return out;
}

void runMenu(data::Context& ctx, const MenuDecl& menu) {
  // Holds the text of the item chosen last, so the highlight comes back to it.
  std::string choice(32, ' ');

  screen::ScreenDecl decl = menu.screen;
  std::vector<screen::MenuItem> items;
  for (const auto& e : menu.entries) items.push_back(e.item);
  decl.items.push_back(screen::stop(menu.stopRow, menu.stopCol));
  decl.items.push_back(screen::stop(menu.stopRow, menu.stopCol));
  screen::Item field =
      screen::menuField(menu.stopRow, menu.stopCol, screen::Var::text(&choice), std::move(items));
  field.fg = menu.itemFg;
  field.bg = menu.itemBg;
  decl.items.push_back(std::move(field));

  auto scr = ctx.con.open(std::move(decl));
  ctx.con.cursorHide();

  // The note row belongs to this menu while it is open; a note the user has read goes with
  // the menu.
  struct NoteScope {
    data::Context& ctx;
    std::function<void(std::string_view)> saved;
    ~NoteScope() { ctx.note = std::move(saved); }
  } noteScope{ctx, ctx.note};
  if (menu.noteWidth > 0) {
    ctx.note = [&ctx, &menu](std::string_view text) {
      std::string line(text.substr(0, static_cast<std::size_t>(menu.noteWidth)));
      screen::blankUndisplayable(line);
      line.resize(static_cast<std::size_t>(menu.noteWidth), ' ');
      ctx.con.screenColours();
      ctx.con.showText(menu.noteRow, menu.noteCol, line);
      ctx.con.refresh();
    };
  }

  // The three fields come last among the items, whatever else counts as a field.
  const int exitStop = scr->fieldCount() - 2;
  const int entryStop = exitStop + 1;
  const int menuField = exitStop + 2;
  // Straight to the menu field: a stop reports the key that ended whatever ran before this
  // menu, and that key must not act here.
  scr->selectField(menuField);

  for (;;) {
    scr->clearAlerts();
    scr->alertKey(screen::K_CTRL_ESC);
    scr->alertKey(screen::K_CTRL_ENTER);
    const int f = scr->readField();
    const Key k = scr->lastKey();
    if (k == screen::K_CTRL_ESC) return;
    if (k == screen::K_CTRL_ENTER) {
      // The next pass completes the menu field with its highlighted item.
      scr->updateFields();
      if (scr->currentField() == menuField) {
        // Ctrl-Enter chooses the highlighted item
        if (const int h = scr->menuHighlight())
          choice = menu.entries[static_cast<std::size_t>(h - 1)].item.text;
      }
      scr->selectField(scr->currentField());
      scr->selectAll();
      continue;
    }
    if (f == exitStop) {
      if (k == screen::K_ESC) return;
      continue;
    }
    if (f == entryStop) {
      scr->selectField(k == screen::K_ESC ? exitStop : menuField);
      continue;
    }
    if (f == menuField) {
      const int c = scr->menuChoice();
      if (c < 1 || c > static_cast<int>(menu.entries.size())) continue;
      const MenuEntry& e = menu.entries[static_cast<std::size_t>(c - 1)];
      if (e.call == nullptr) return;
      ctx.call(ctx.proc.*e.call);
      // The key that ended the called procedure does not act on the menu.
      scr->selectField(menuField);
    }
  }
}

}  // namespace melvora::shell

// The main procedure and the opening of the six files.
#include <string>

#include "shell/menu.h"
#include "shell/shell.h"

namespace melvora::shell {

namespace {

constexpr double OPENING_STALE_LIMIT = 120;

void shareFailure(data::Context& ctx, const std::string& name) {
  const std::string text = "Cannot Share " + name + " - Error: " + ctx.store.ERROR();
  // Enter only shows the box again: the catalogue cannot go on without this file. Esc ends
  // the program (programStop throws).
  for (;;) ctx.con.programStop(text);
}

}  // namespace

void G_OPENFILES(data::Context& ctx) {
  auto& con = ctx.con;
  auto& st = ctx.store;
  st.SET_STALE_LIMIT(OPENING_STALE_LIMIT);
  store::File* const order[] = {&ctx.AUDIO,   &ctx.VIDEO,   &ctx.MEDIA,
                                &ctx.VID_SEL, &ctx.AUD_SEL, &ctx.USER};
  for (store::File* file : order) {
    const std::string& name = file->decl().name;
    file->SHARE();
    const int code = st.ERRORCODE();
    if (code == store::E_OK) continue;
    if (code == store::E_KEY_FILE_MISSING) {
      con.setColours(0, 7);
      con.showText(25, 1, centred("REBUILDING KEY FILES FOR " + name, 80));
      con.refresh();  // the rebuild may take a while: the notice must be up meanwhile
      file->OPEN();
      if (st.ERRORCODE() != store::E_OK) {
        con.showText(25, 1, centred("EXCLUSIVE ACCESS REQUIRED TO REBUILD KEYS FOR " + name, 80));
        con.waitForKey();
        return;
      }
      file->BUILD();
      file->CLOSE();
      file->SHARE();
      con.setColours(7, 0);
      con.blankArea(25, 1, 1, 80);
      con.refresh();
    } else if (code == store::E_FILE_NOT_FOUND) {
      file->CREATE();
      // A file that cannot be made (a read-only directory) is reported with the reason, not
      // as the missing file the share after it would find.
      if (st.ERRORCODE() != store::E_OK) shareFailure(ctx, name);
      file->CLOSE();
      file->SHARE();
    } else {
      shareFailure(ctx, name);
    }
    // A rebuild or a creation that did not leave the file shareable (a full disk, a build
    // cut short) would otherwise surface later as errors on every record: stop here.
    if (st.ERRORCODE() != store::E_OK) shareFailure(ctx, name);
  }
  st.SET_STALE_LIMIT(-1);
  con.blankScreen();
}

void MELVORA(data::Context& ctx) {
  ctx.con.setColours(7, 0);
  ctx.con.blankScreen();
  ctx.con.helpFile("MELVORA.HLP");
  G_OPENFILES(ctx);
  ctx.con.screenColours();
  START(ctx);
}

}  // namespace melvora::shell

// The main procedure and the opening of the six files.
#include <string>

#include "shell/menu.h"
#include "shell/shell.h"

namespace melvora::shell {

namespace {

constexpr double OPENING_STALE_LIMIT = 120;

void shareFailure(data::Context& ctx, const std::string& name, const std::string& error) {
  const std::string text = "Cannot Share " + name + " - Error: " + error;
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
      const std::string createError = st.ERROR();
      file->CLOSE();
      file->SHARE();
      // Still missing: it could not be made (a read-only directory, a full disk), and that
      // is the reason to show, not "FILE NOT FOUND". (Another station that made it first is
      // no failure: the share finds its file.)
      if (st.ERRORCODE() == store::E_FILE_NOT_FOUND && !createError.empty())
        shareFailure(ctx, name, createError);
    } else {
      shareFailure(ctx, name, st.ERROR());
    }
    // A rebuild or a creation that did not leave the file shareable (a full disk, a build
    // cut short) would otherwise surface later as errors on every record: stop here.
    if (st.ERRORCODE() != store::E_OK) shareFailure(ctx, name, st.ERROR());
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

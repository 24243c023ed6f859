#include "web/read.h"

#include "data/text.h"
#include "web/web.h"

namespace melvora::web {

std::vector<Fact> selectionFacts(const store::File& S, bool video) {
  std::vector<Fact> facts;
  auto fact = [&](const char* label, std::string v) {
    if (!v.empty()) facts.push_back({label, std::move(v)});
  };
  auto text = [&](const char* field) {
    return html(data::rtrim(S.text(S.fieldIndex(field))));
  };
  if (video) {
    fact("Director", text("DIRECTOR"));
    fact("Actor", text("ACTOR"));
    fact("Actress", text("ACTRESS"));
    const auto st = S.number(S.fieldIndex("CNT_ST")), en = S.number(S.fieldIndex("CNT_END"));
    if (st || en)
      fact("Counter", data::decimalCell(st, 1) + "&ndash;" + data::decimalCell(en, 1));
    fact("Time", html(data::trim(S.text(S.fieldIndex("TIME_LENG")))));
  } else {
    fact("Length", data::timeCell(S.number(S.fieldIndex("LENGTH"))));
  }
  return facts;
}

std::string eachSelection(store::Store& st, store::File& S, const std::string& code, int max,
                          const std::function<void()>& each) {
  const store::KeyRef mk = S.key("MAIN_KEY");
  const int fCode = S.fieldIndex("ITEM_CODE");
  // the lowest number and media type under the code: the item's first selection
  S.CLEAR(-1);
  S.setText(fCode, code);
  S.SET(mk, mk, 0);
  // the main key folds capitals, so "ab" and "AB" share their selections, as in the catalogue
  const std::string folded = data::upper(code);
  for (int n = 0; n < max; ++n) {
    S.NEXT();
    const int e = st.ERRORCODE();
    if (e == store::E_NOT_AVAILABLE) break;
    if (e) return S.decl().diskName + ": " + st.ERROR();
    if (data::upper(data::rtrim(S.text(fCode))) != folded) break;
    each();
  }
  return "";
}

}  // namespace melvora::web

// melvora owner [--name ... --address1 ... --address2 ... --city ... --state ... --zip ...]
#include <iostream>

#include "companions/commands.h"

namespace melvora::companions {

const char* const OWNER_HELP =
    "Usage: melvora owner\n"
    "       melvora owner [--name NAME] [--address1 TEXT] [--address2 TEXT] [--city CITY]\n"
    "                     [--state XX] [--zip 12345[-6789]]\n"
    "Shows the owner's details, printed at the head of every report, or changes the ones\n"
    "given (the others stay as they are). The state is two letters, the ZIP code five digits\n"
    "or five digits, a hyphen and four.\n";

namespace {

struct Opt {
  const char* option;
  const char* field;
  const char* label;
};
constexpr Opt kOpts[] = {
    {"--name", "NAME", "Name"},      {"--address1", "ADDRESS_1", "Address"},
    {"--address2", "ADDRESS_2", ""}, {"--city", "CITY", "City"},
    {"--state", "STATE", "State"},   {"--zip", "ZIP", "ZIP code"},
};

}  // namespace

int ownerCommand(int argc, char** argv) {
  std::set<std::string> valued;
  for (const auto& o : kOpts) valued.insert(o.option);
  Args a = parseArgs(argc, argv, 2, valued, {"--help"});
  if (a.has("--help")) {
    std::cout << OWNER_HELP;
    return 0;
  }
  if (!a.error.empty() || !a.positional.empty()) {
    fail("owner", a.error.empty() ? "unexpected argument " + a.positional[0] : a.error);
    return 2;
  }
  Station s;
  auto t = *table(s.ctx, "owner");
  store::File& f = s.ctx.USER;
  auto& st = s.ctx.store;
  const bool write = !a.values.empty();
  bool missing = false;
  if (auto e = openShared(st, f, write, &missing); !e.empty()) {
    fail("owner", e);
    return 1;
  }
  auto column = [&](const char* name) -> const Column& {
    const int i = columnIndex(t, name);
    if (i < 0) throw std::logic_error("no owner field");
    return t.columns[static_cast<std::size_t>(i)];
  };

  if (!write) {
    f.CLEAR();
    if (!missing) f.GET(std::int64_t{1});
    if (missing || st.ERRORCODE()) {
      std::cout
          << "No owner's details yet. Set them with: melvora owner --name \"Your Name\" ...\n";
      return 0;
    }
    for (const auto& o : kOpts) {
      std::string v = cell(t, column(o.field));
      if (std::string(o.field) == "ADDRESS_2" && v.empty()) continue;
      std::cout << (o.label[0] ? std::string(o.label) + ":" : std::string());
      std::cout << std::string(10 - (o.label[0] ? std::string(o.label).size() + 1 : 0), ' ') << v
                << "\n";
    }
    return 0;
  }

  // Check every value before anything is written.
  std::map<std::string, std::string> cp;
  for (const auto& o : kOpts) {
    const std::string* v = a.value(o.option);
    if (!v) continue;
    std::string why;
    auto text = toCp437(*v, &why);
    if (!text) {
      fail("owner", std::string(o.option) + " has " + why);
      return 2;
    }
    std::string val = trim(*text);
    const Column& c = column(o.field);
    if (std::string(o.field) == "STATE" && !val.empty() &&
        (val.size() != 2 || !std::isalpha(static_cast<unsigned char>(val[0])) ||
         !std::isalpha(static_cast<unsigned char>(val[1])))) {
      fail("owner", "the state is two letters (such as NY), not \"" + *v + "\"");
      return 2;
    }
    if (std::string(o.field) == "ZIP" && !val.empty()) {
      // 12345, 12345-6789, or the nine digits without the hyphen
      if (val.size() == 9 && val.find_first_not_of("0123456789") == std::string::npos)
        val.insert(5, "-");
      bool good = (val.size() == 5 || (val.size() == 10 && val[5] == '-'));
      for (std::size_t i = 0; i < val.size(); ++i)
        if (i != 5 && (val[i] < '0' || val[i] > '9')) good = false;
      if (!good) {
        fail("owner", "the ZIP code is five digits or 12345-6789, not \"" + *v + "\"");
        return 2;
      }
    }
    if (c.kind == Col::Text && static_cast<int>(val.size()) > c.width) {
      fail("owner", std::string(o.option) + " is longer than its " + std::to_string(c.width) +
                        " characters (" + std::to_string(val.size()) + ")");
      return 2;
    }
    for (char ch : val)
      if (static_cast<unsigned char>(ch) < 32) {
        fail("owner", std::string(o.option) + " has a control character");
        return 2;
      }
    cp[o.field] = val;
  }

  // Record 1, held while it is rewritten so that a station's change is not lost under ours.
  f.HOLD(10.0);
  f.GET(std::int64_t{1});
  const bool exists = st.ERRORCODE() == 0;
  if (!exists && st.ERRORCODE() != store::E_NOT_FOUND) {
    // held by a station or unreadable: adding a second owner's record would be wrong
    const std::string why = st.ERROR();
    f.RELEASE();
    fail("owner", "cannot read the owner's record of USER.DAT: " + why +
                      (st.ERRORCODE() == store::E_ALREADY_HELD ? "; try again in a moment" : ""));
    return 1;
  }
  if (!exists) {
    f.RELEASE();
    f.CLEAR();
  }
  for (const auto& [field, val] : cp) {
    std::string e = setCell(t, column(field.c_str()), toUtf8(val));
    if (!e.empty()) {
      if (exists) f.RELEASE();
      fail("owner", e);
      return 2;
    }
  }
  if (exists)
    f.PUT();
  else
    f.ADD();
  const int err = st.ERRORCODE();
  const std::string why = storeFailure(st, f);
  if (exists) f.RELEASE();
  if (err) {
    fail("owner", (err == store::E_OUTCOME_UNKNOWN ? "the owner's details may not be saved: "
                                                    : "could not write the owner's details: ") +
                      why);
    return 1;
  }
  if (!exists && f.POINTER() != 1) {
    fail("owner", "USER.DAT holds records but not record 1; the owner was added as record " +
                      std::to_string(f.POINTER()));
    return 1;
  }
  std::cout << "Owner's details saved.\n";
  return 0;
}

}  // namespace melvora::companions

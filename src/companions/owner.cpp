// melvora owner [--name ... --address1 ... --address2 ... --city ... --state ... --zip ...]
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>

#include "companions/commands.h"

namespace melvora::companions {

namespace {

// Shows or changes the owner's details, which live in record 1 of the owner table. Giving no
// option with a value prints the record; giving one or more checks them all, then rewrites that
// record or adds it. Both paths walk the same option table, so option, column and label stay in
// step. The exit code is 0 when done, 1 for trouble with the file and 2 for a refused argument or
// value.
const char* const OWNER_HELP =
    "Usage: melvora owner\n"
    "       melvora owner [--name NAME] [--address1 TEXT] [--address2 TEXT] [--city CITY]\n"
    "                     [--state XX] [--zip 12345[-6789]]\n"
    "Shows the owner's details, printed at the head of every report, or changes the ones\n"
    "given (the others stay as they are). The state is two letters, the ZIP code five digits\n"
    "or five digits, a hyphen and four.\n";

struct Opt {
  const char* option;
  const char* field;
  const char* label;
};
// The order here is the order of printing and of checking. The second address line has an empty
// label, so it prints as a continuation under the first.
constexpr Opt kOpts[] = {
    {"--name", "NAME", "Name"},      {"--address1", "ADDRESS_1", "Address"},
    {"--address2", "ADDRESS_2", ""}, {"--city", "CITY", "City"},
    {"--state", "STATE", "State"},   {"--zip", "ZIP", "ZIP code"},
};

// What came of writing the owner's record.
int savedReport(store::File& f, int err, const std::string& why, bool existed) {
  if (err) {
    fail("owner", (err == store::E_OUTCOME_UNKNOWN ? "the owner's details may not be saved: "
                                                    : "could not write the owner's details: ") +
                      why);
    return 1;
  }
  if (!existed && f.POINTER() != 1) {
    fail("owner", "USER.DAT holds records but not record 1; the owner was added as record " +
                      std::to_string(f.POINTER()));
    return 1;
  }
  std::cout << "Owner's details saved.\n";
  return 0;
}

// The column of an owner's field.
const Column& column(const Table& t, const char* name) {
  const int i = columnIndex(t, name);
  if (i < 0) throw std::logic_error("no owner field");
  return t.columns[static_cast<std::size_t>(i)];
}

// The details of record 1, or how to set them.
int showOwner(Station& s, const Table& t, bool missing) {
  store::File& f = *t.file;
  f.CLEAR();
  if (!missing) f.GET(std::int64_t{1});
  if (missing || s.ctx.store.ERRORCODE()) {
    std::cout << "No owner's details yet. Set them with: melvora owner --name \"Your Name\" ...\n";
    return 0;
  }
  for (const auto& o : kOpts) {
    std::string v = cell(t, column(t, o.field));
    if (std::string(o.field) == "ADDRESS_2" && v.empty()) continue;
    std::cout << (o.label[0] ? std::string(o.label) + ":" : std::string());
    std::cout << std::string(10 - (o.label[0] ? std::string(o.label).size() + 1 : 0), ' ') << v
              << "\n";
  }
  return 0;
}

// A value of an option as the field keeps it (code page 437, trimmed; a ZIP code with its
// hyphen); "" and the reason told when it cannot be.
bool checkValue(const Opt& o, const Column& c, const std::string& v, std::string* kept) {
  std::string why;
  auto text = toCp437(v, &why);
  if (!text) {
    fail("owner", std::string(o.option) + " has " + why);
    return false;
  }
  std::string val = trim(*text);
  if (std::string(o.field) == "STATE" && !val.empty() &&
      (val.size() != 2 || !std::isalpha(static_cast<unsigned char>(val[0])) ||
       !std::isalpha(static_cast<unsigned char>(val[1])))) {
    fail("owner", "the state is two letters (such as NY), not \"" + v + "\"");
    return false;
  }
  if (std::string(o.field) == "ZIP" && !val.empty()) {
    // 12345, 12345-6789, or the nine digits without the hyphen
    if (val.size() == 9 && val.find_first_not_of("0123456789") == std::string::npos)
      val.insert(5, "-");
    bool good = (val.size() == 5 || (val.size() == 10 && val[5] == '-'));
    for (std::size_t i = 0; i < val.size(); ++i)
      if (i != 5 && (val[i] < '0' || val[i] > '9')) good = false;
    if (!good) {
      fail("owner", "the ZIP code is five digits or 12345-6789, not \"" + v + "\"");
      return false;
    }
  }
  if (c.kind == Col::Text && static_cast<int>(val.size()) > c.width) {
    fail("owner", std::string(o.option) + " is longer than its " + std::to_string(c.width) +
                      " characters (" + std::to_string(val.size()) + ")");
    return false;
  }
  for (char ch : val)
    if (static_cast<unsigned char>(ch) < 32) {
      fail("owner", std::string(o.option) + " has a control character");
      return false;
    }
  *kept = val;
  return true;
}

// Every value given, checked before anything is written: field -> value. nullopt when one is
// refused (and told).
std::optional<std::map<std::string, std::string>> checkedValues(const Args& a, const Table& t) {
  std::map<std::string, std::string> cp;
  for (const auto& o : kOpts)
    if (const std::string* v = a.value(o.option))
      if (!checkValue(o, column(t, o.field), *v, &cp[o.field])) return std::nullopt;
  return cp;
}

// Record 1, held while it is rewritten so that a station's change is not lost under ours;
// a missing one is added. The status, the failure told.
int saveOwner(Station& s, const Table& t, const std::map<std::string, std::string>& cp) {
  store::File& f = *t.file;
  auto& st = s.ctx.store;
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
    std::string e = setCell(t, column(t, field.c_str()), toUtf8(val));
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
  return savedReport(f, err, why, exists);
}

int ownerCommand(const Args& a) {
  Station s;
  const Table t = *table(s.ctx, "owner");
  const bool write = !a.values.empty();
  bool missing = false;
  if (auto e = openShared(s.ctx.store, *t.file, write, &missing); !e.empty()) {
    fail("owner", e);
    return 1;
  }
  if (!write) return showOwner(s, t, missing);
  const auto values = checkedValues(a, t);
  return values ? saveOwner(s, t, *values) : 2;
}

}  // namespace

const Subcommand OWNER{
    .name = "owner",
    .help = OWNER_HELP,
    .operands = 0,
    .valued = [] {
      std::set<std::string> v;
      for (const auto& o : kOpts) v.insert(o.option);
      return v;
    }(),
    .run = ownerCommand,
};

}  // namespace melvora::companions

#include "companions/subcommand.h"

#include <algorithm>
#include <iostream>
#include <new>
#include <stdexcept>

namespace melvora::companions {

namespace {

// The words of the command's name, each an argument of its own.
std::vector<std::string_view> words(std::string_view name) {
  std::vector<std::string_view> w;
  for (std::size_t at = 0; at <= name.size();) {
    const std::size_t space = std::min(name.find(' ', at), name.size());
    w.push_back(name.substr(at, space - at));
    at = space + 1;
  }
  return w;
}

// Stops at the first thing not understood: a --help after it is not seen, and the line is
// told as misused.
Args parse(const Subcommand& c, int argc, char** argv, int first) {
  Args a;
  bool options = true;
  for (int i = first; i < argc; ++i) {
    std::string s = argv[i];
    if (options && s == "--") {
      options = false;
      continue;
    }
    if (!options || s.size() < 2 || s[0] != '-') {
      a.positional.push_back(s);
      continue;
    }
    std::string name = s, val;
    bool inlineValue = false;
    if (auto eq = s.find('='); eq != std::string::npos && s.rfind("--", 0) == 0) {
      name = s.substr(0, eq);
      val = s.substr(eq + 1);
      inlineValue = true;
    }
    if (c.valued.count(name)) {
      if (!inlineValue) {
        if (i + 1 >= argc) {
          a.error = name + " needs a value";
          return a;
        }
        val = argv[++i];
      }
      a.values[name] = val;
      a.lists[name].push_back(val);
    } else if ((name == "--help" || c.flags.count(name)) && !inlineValue) {
      a.flags.insert(name);
    } else {
      a.error = "unknown option " + s;
      return a;
    }
  }
  return a;
}

// Why the line does not fit the command; "" when it does.
std::string misuse(const Subcommand& c, const Args& a) {
  if (!a.error.empty()) return a.error;
  std::size_t given = 0;
  for (const auto& o : c.exclusive) given += a.has(o);
  if (a.positional.size() == c.operands && given <= 1) return "";
  if (c.usage.empty() && !a.positional.empty()) return "unexpected argument " + a.positional[0];
  return c.usage;
}

int parseAndRun(const Subcommand& c, int argc, char** argv) {
  const Args a = parse(c, argc, argv, 1 + static_cast<int>(words(c.name).size()));
  if (a.has("--help")) {
    std::cout << c.help;
    return 0;
  }
  if (const std::string why = misuse(c, a); !why.empty()) {
    fail(c.toldAs.empty() ? c.name : c.toldAs, why);
    return 2;
  }
  return c.run(a);
}

}  // namespace

bool names(const Subcommand& command, int argc, char** argv) {
  int i = 1;
  for (std::string_view w : words(command.name))
    if (i >= argc || argv[i++] != w) return false;
  return true;
}

int runSubcommand(const Subcommand& command, int argc, char** argv) {
  // Told under the line's first word, for import discogs too: "melvora import: out of memory".
  const std::string_view word = words(command.name).front();
  try {
    return parseAndRun(command, argc, argv);
  } catch (const std::bad_alloc&) {
    fail(word, "out of memory");
  } catch (const std::exception& e) {
    fail(word, e.what());
  }
  return 2;
}

void fail(std::string_view cmd, std::string_view text) {
  std::cerr << "melvora " << cmd << ": " << text << "\n";
}

}  // namespace melvora::companions

// A subcommand as a table entry: its name, its help, how a misused line is told, its options
// and what it does with the arguments once they are understood. Every command starts the
// same way (parse, --help, usage, fail), so that start is written once, in runSubcommand.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace melvora::companions {

// The arguments after the command's own words.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // --name VALUE (or --name=VALUE), the last
  // every value of an option, for one that may be repeated (--map)
  std::map<std::string, std::vector<std::string>> lists;
  std::set<std::string> flags;                // --dry-run
  std::string error;                          // set when the line is not understood
  bool has(const std::string& f) const { return flags.count(f) || values.count(f); }
  const std::string* value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

struct Subcommand {
  // The words of the command line that pick it ("import discogs"), and how its messages
  // name it.
  std::string_view name;
  // What its messages name it instead, if not so ("export" for export html).
  std::string_view toldAs{};
  const char* help = "";  // what --help prints
  // What a line with the wrong number of arguments is told ("usage: melvora backup DIR").
  // Empty for a command that takes none: the first argument is named instead.
  std::string usage{};
  std::size_t operands = 0;  // the positional arguments it takes, exactly
  // The options that take a value and those that do not; --help is every command's. "-o"
  // counts as an option name like any other.
  std::set<std::string> valued{}, flags{};
  std::set<std::string> exclusive{};  // options of which at most one may be given
  int (*run)(const Args&) = nullptr;
};

// Parses argv after the command's words and runs it: --help prints its help (status 0), a
// line not understood is told with its usage (status 2). "--" ends the options; "-" alone is
// a positional argument. What the command throws becomes "melvora CMD: why" and status 2.
int runSubcommand(const Subcommand& command, int argc, char** argv);

// Whether argv names the command by its words.
bool names(const Subcommand& command, int argc, char** argv);

// Prints "melvora CMD: text" on standard error.
void fail(std::string_view cmd, std::string_view text);

}  // namespace melvora::companions

// Small helpers every benchmark uses: settings from the environment, elapsed time, the row
// generator's hash, and a companion command run in this process with its output discarded.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "companions/companions.h"

namespace melvora::bench {

using Clock = std::chrono::steady_clock;

// A positive number from the environment, or dflt.
inline long envLong(const char* name, long dflt) {
  const char* e = std::getenv(name);
  const long n = e ? std::atol(e) : 0;
  return n > 0 ? n : dflt;
}

inline double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A 64-bit finaliser: the same rows on both sides of a comparison, from the row number alone.
inline std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

// Runs "melvora ARGS" in dir, in this process, with standard output discarded (written, not
// kept); env is the file layer (null: the real one). Returns the command's exit status.
inline int runCommand(const std::filesystem::path& dir, std::vector<std::string> args,
                      std::shared_ptr<store::Env> env = nullptr) {
  args.insert(args.begin(), "melvora");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  std::ofstream null("/dev/null");
  auto* o = std::cout.rdbuf(null.rdbuf());
  const int st = env ? companions::run(static_cast<int>(args.size()), argv.data(), std::move(env))
                     : companions::run(static_cast<int>(args.size()), argv.data());
  std::cout.rdbuf(o);
  std::filesystem::current_path(old);
  return st;
}

}  // namespace melvora::bench

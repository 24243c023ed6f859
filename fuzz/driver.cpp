// Runs a fuzz target without libFuzzer: the seed files first, then a fixed number of inputs
// made by mutating them with a fixed random sequence, so every run is the same.
// Usage: TARGET [-runs=N] [SEED_FILE_OR_DIR...]
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Feeds byte strings to the fuzz target linked with it, all in one process, so a crash in the
// target ends the run before the closing line is printed. The arguments become a list of seeds
// held in memory, which the target first sees unchanged. One random generator then picks a seed
// and drives its edits for each further input, so an extra or missing draw changes every input
// after it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Leaves *runs alone when no -runs= is given, so the caller's default stands. Directories are read
// one level deep.
std::vector<std::string> readSeeds(int argc, char** argv, long* runs) {
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-runs=", 6) == 0) {
      *runs = std::atol(argv[i] + 6);
      continue;
    }
    std::filesystem::path p(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(p);
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  // One empty seed keeps the modulo by seeds.size() in main from dividing by zero.
  if (seeds.empty()) seeds.emplace_back();
  return seeds;
}

std::string mutate(std::string s, std::mt19937& rng) {
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 6) {
      case 0:  // flip a byte
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 1:  // insert bytes
        // The + 1 lets the insertion fall at the end too: 4 bytes give positions 0 to 4.
        s.insert(s.begin() + static_cast<long>(s.empty() ? 0 : rng() % (s.size() + 1)),
                 static_cast<std::size_t>(1 + rng() % 8), static_cast<char>(rng()));
        break;
      case 2:  // cut
        if (!s.empty()) s.resize(rng() % s.size());
        break;
      case 3:  // erase a run
        if (!s.empty()) {
          std::size_t at = rng() % s.size();
          s.erase(at, 1 + rng() % 16);
        }
        break;
      case 4:  // duplicate a run
        if (!s.empty()) {
          std::size_t at = rng() % s.size();
          // substr stops at the end of the string and returns a copy, so s can grow from its own
          // bytes; eight such edits add at most 256.
          s.insert(at, s.substr(at, 1 + rng() % 32));
        }
        break;
      default:  // an interesting value
        if (!s.empty()) {
          static const char vals[] = {0, 1, 0x1b, 0x7f, '\n', '"', ',', static_cast<char>(0xff)};
          // sizeof counts the entries only because each is one byte.
          s[rng() % s.size()] = vals[rng() % sizeof vals];
        }
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 1000;
  std::vector<std::string> seeds = readSeeds(argc, argv, &runs);
  std::mt19937 rng(20261222);
  for (const auto& s : seeds)
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  for (long i = 0; i < runs; ++i) {
    // Each input starts from an original seed, so edits never pile up from run to run.
    std::string in = mutate(seeds[rng() % seeds.size()], rng);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
  }
  std::printf("%ld runs over %zu seeds: no crash\n", runs + static_cast<long>(seeds.size()),
              seeds.size());
  return 0;
}

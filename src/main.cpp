// The melvora command: with no arguments it runs the catalogue in the current directory.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("melvora %s\n", MELVORA_VERSION);
    return 0;
  }
  std::fprintf(stderr, "melvora: the catalogue is not built yet\n");
  return 1;
}

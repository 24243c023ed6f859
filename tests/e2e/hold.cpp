// A station that only holds: holds record N of a catalogue file for a while, as another
// station would while it rewrites it. Usage: e2e_hold DIR FILE N SECONDS
// Prints "held" once the hold is taken, "released" when it lets go.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "data/data.h"
#include "screen/screen.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: e2e_hold DIR FILE N SECONDS\n");
    return 2;
  }
  melvora::screen::Headless term;
  melvora::screen::Console con(term);
  melvora::data::Context ctx(argv[1], con);
  std::string name = argv[2];
  melvora::store::File* f = nullptr;
  for (auto* c : {&ctx.AUDIO, &ctx.VIDEO, &ctx.MEDIA, &ctx.AUD_SEL, &ctx.VID_SEL, &ctx.USER})
    if (c->decl().name == name) f = c;
  if (!f) return 2;
  f->SHARE();
  f->HOLD(5);
  f->GET(std::int64_t{std::atoll(argv[3])});
  if (ctx.store.ERRORCODE() != 0) {
    std::printf("error %s\n", ctx.store.ERROR().c_str());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[4])));
  f->RELEASE();
  std::printf("released\n");
  return 0;
}

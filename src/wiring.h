// Fills a context's table of procedures with every procedure of the program.
#pragma once

#include "data/data.h"

namespace melvora {

void wire(data::Procedures& proc);

}  // namespace melvora

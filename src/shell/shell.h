// The application shell: the main procedure, the opening of the files, and the six menus.
#pragma once

#include "data/data.h"

namespace melvora::shell {

void MELVORA(data::Context& ctx);
void G_OPENFILES(data::Context& ctx);
void START(data::Context& ctx);
void AUDIO(data::Context& ctx);
void VIDEO(data::Context& ctx);
void REPORTS(data::Context& ctx);
void AUD_RPT(data::Context& ctx);
void VID_RPT(data::Context& ctx);

}  // namespace melvora::shell

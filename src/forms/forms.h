// Entry forms and selections: the form procedure and its five forms, the selection lists and
// the all-selections views.
#pragma once

#include "data/data.h"

namespace melvora::forms {

void AUD_FRM(data::Context& ctx);
void VID_FRM(data::Context& ctx);
void MED_FRM(data::Context& ctx);
void ASEL_UPD(data::Context& ctx);
void SEL_UPD(data::Context& ctx);

void ASEL_TBL(data::Context& ctx);
void SEL_TBL(data::Context& ctx);
void A_VW_SEL(data::Context& ctx);
void V_VW_SEL(data::Context& ctx);

}  // namespace melvora::forms

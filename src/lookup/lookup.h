// Lookup tables: the table procedure and its nine instances.
#pragma once

#include "data/data.h"

namespace melvora::lookup {

void A_C_LKP(data::Context& ctx);
void A_T_LKP(data::Context& ctx);
void A_A_LKP(data::Context& ctx);
void A_M_LKP(data::Context& ctx);
void V_C_LKP(data::Context& ctx);
void V_T_LKP(data::Context& ctx);
void V_A_LKP(data::Context& ctx);
void V_M_LKP(data::Context& ctx);
void MEDIA_LKP(data::Context& ctx);

}  // namespace melvora::lookup

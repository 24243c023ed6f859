// Reports: the report procedure, the eleven reports and the printer.
#pragma once

#include "data/data.h"

namespace melvora::reports {

void A_RPT_COD(data::Context& ctx);
void A_RPT_ART(data::Context& ctx);
void A_RPT_TIT(data::Context& ctx);
void A_RPT_MED(data::Context& ctx);
void V_RPT_COD(data::Context& ctx);
void V_RPT_ART(data::Context& ctx);
void V_RPT_TIT(data::Context& ctx);
void V_RPT_DIR(data::Context& ctx);
void V_RPT_ACT(data::Context& ctx);
void V_RPT_ATRS(data::Context& ctx);
void V_RPT_MED(data::Context& ctx);

}  // namespace melvora::reports

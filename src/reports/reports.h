// Reports: the report procedure, the eleven reports and the printer.
#pragma once

#include "data/data.h"

namespace melvora::reports {

class Printer;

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

enum class Report {
  A_RPT_COD,
  A_RPT_ART,
  A_RPT_TIT,
  A_RPT_MED,
  V_RPT_COD,
  V_RPT_ART,
  V_RPT_TIT,
  V_RPT_DIR,
  V_RPT_ACT,
  V_RPT_ATRS,
  V_RPT_MED,
};

// Prints one report on the given printer as one job (the procedures above use the printer
// named by MELVORA_PRINTER). Draws nothing but the device-error prompt.
void printReport(data::Context& ctx, Report report, Printer& printer);

}  // namespace melvora::reports

/*
 * Connects the shell, lookup, form and report modules to code that calls them through a
 * data::Procedures table, by storing the function of the same name in each entry set here. The
 * assignments do not depend on one another, but the table has to be filled before anything calls
 * through it.
 */
#include "wiring.h"

#include "forms/forms.h"
#include "lookup/lookup.h"
#include "reports/reports.h"
#include "shell/shell.h"

namespace melvora {

// An entry without a line here keeps the value it came with, so a procedure added to the table
// needs its own assignment.
void wire(data::Procedures& p) {
  p.START = shell::START;
  p.AUDIO = shell::AUDIO;
  p.VIDEO = shell::VIDEO;
  p.REPORTS = shell::REPORTS;
  p.AUD_RPT = shell::AUD_RPT;
  p.VID_RPT = shell::VID_RPT;

  p.A_C_LKP = lookup::A_C_LKP;
  p.A_T_LKP = lookup::A_T_LKP;
  p.A_A_LKP = lookup::A_A_LKP;
  p.A_M_LKP = lookup::A_M_LKP;
  p.V_C_LKP = lookup::V_C_LKP;
  p.V_T_LKP = lookup::V_T_LKP;
  p.V_A_LKP = lookup::V_A_LKP;
  p.V_M_LKP = lookup::V_M_LKP;
  p.MEDIA_LKP = lookup::MEDIA_LKP;

  p.AUD_FRM = forms::AUD_FRM;
  p.VID_FRM = forms::VID_FRM;
  p.MED_FRM = forms::MED_FRM;
  p.ASEL_UPD = forms::ASEL_UPD;
  p.SEL_UPD = forms::SEL_UPD;
  p.ASEL_TBL = forms::ASEL_TBL;
  p.SEL_TBL = forms::SEL_TBL;
  p.A_VW_SEL = forms::A_VW_SEL;
  p.V_VW_SEL = forms::V_VW_SEL;

  p.A_RPT_COD = reports::A_RPT_COD;
  p.A_RPT_ART = reports::A_RPT_ART;
  p.A_RPT_TIT = reports::A_RPT_TIT;
  p.A_RPT_MED = reports::A_RPT_MED;
  p.V_RPT_COD = reports::V_RPT_COD;
  p.V_RPT_ART = reports::V_RPT_ART;
  p.V_RPT_TIT = reports::V_RPT_TIT;
  p.V_RPT_DIR = reports::V_RPT_DIR;
  p.V_RPT_ACT = reports::V_RPT_ACT;
  p.V_RPT_ATRS = reports::V_RPT_ATRS;
  p.V_RPT_MED = reports::V_RPT_MED;
}

}  // namespace melvora

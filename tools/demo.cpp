// demo.cpp: the system's main job, as far as it exists.
//
// The driver cannot connect an ODBC client yet. This program says so and
// shows what stands: the runtime starting and stopping under the entry guard,
// an error raised and caught with its text, a fatal error turned into a
// failed call, and a few of the driver's own leaves (messages, LIKE, digit
// strings).
#include <cstdio>
#include <string>

#include "odbc/drv_msg.h"
#include "odbc/drv_text.h"
#include "sql/dstr.h"
#include "rt/err.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "sql/isam_hook.h"
#include "types/lng.h"
#include "rt/paths.h"
#include "rt/pm.h"
#include "rt/rt_start.h"
#include "types/typ.h"
#include "types/txt.h"
#include "types/typ_start.h"

using namespace rt;

int main() {
  std::puts("veldr: ODBC driver under construction.");
  std::puts("No ODBC client can connect yet: the driver library, its engine and its SQL");
  std::puts("layer are still being built. What stands so far:\n");

  ERR_ShowMessageHook = sql::ISAM_MessageHook;
  // As the driver's session start does: the text files are found by the
  // runtime's base name in the program folder (this program's own folder).
  OSL_SetRuntimeBaseName("veldr");
  TYP_InstallServices();
  for (int round = 1; round <= 3; round++) {
    TryContext start;
    EXC_GuardedNoRegion(start, [] {
      EXC_InitRuntime();
      PM_Start();  // the power manager's second thread, stopped with the runtime
    });
    std::printf("runtime start %d: %s\n", round, EXC_RuntimeReady ? "running" : "failed");

    TryContext call;
    int rc = EXC_Guarded(call, [] {
      EXC_SetReportMode(EXC_TopTry, EXC_REPORT_KEEP);
      MEM_Alloc(100);  // goes with the region
      ERR_RaiseText("Table %1 has no field %2", 0x1130101, {ArgText(1, "Customer"), ArgInt(2, 7)});
    });
    MessageBlock* m = ERR_TakeText();
    std::printf("  a raised error came back as %d with code 0x%X: \"%s\"\n", rc, m ? m->code : 0u,
                m ? m->text : "");
    if (m) MEM_Free(m);

    TryContext texted;
    EXC_Guarded(texted, [] {
      EXC_SetReportMode(EXC_TopTry, EXC_REPORT_KEEP);
      char months[262];
      TXT_GetText(months, sizeof months, 0x2E8002, LNG_GetAppLanguage());
      std::printf("  message texts from veldr.stx: the months are \"%.40s...\"\n", months);
      ERR_RaiseArgs(TXT_ERR_NOT_FOUND, {ArgInt(1, 46), ArgInt(2, 4711)});
    });
    m = ERR_TakeText();
    std::printf("  an error text from veldr.etx: \"%s\"\n", m ? m->text : "");
    if (m) MEM_Free(m);

    TryContext values;
    EXC_Guarded(values, [] {
      // Values of the database's own types, read from text and written back.
      u8 amount[12];
      u32 date = 0;
      TYP_Evaluate(amount, sizeof amount, TYP_DECIMAL, "-1234567.891", 0, nullptr, nullptr);
      TYP_Evaluate(&date, sizeof date, TYP_DATE, "12/19/26", 0, nullptr, nullptr);
      char a[64], d[64];
      TYP_Format(a, sizeof a, amount, TYP_DECIMAL, nullptr, nullptr);
      TYP_Format(d, sizeof d, &date, TYP_DATE, nullptr, nullptr);
      std::printf(
          "  values: the Decimal -1234567.891 formats as \"%s\", the date 12/19/26 as \"%s\"\n", a,
          d);
    });

    TryContext fatal;
    rc = EXC_Guarded(fatal, [] { EXC_Throw(EXC_THROW_FATAL); });
    std::printf("  a fatal error failed the call (%d); the runtime is %s, the host goes on\n", rc,
                EXC_RuntimeReady ? "running" : "stopped and will start again");
  }

  char text[512];
  odbc::DRV_LoadMessage(nullptr, odbc::DRV_MSG_DATA_TRUNCATED, text, sizeof text);
  std::printf("\ndriver message 1002: %s\n", text);
  const char* value = "Customer Ledger Entry";
  std::printf("LIKE 'Cust%%Entry' on \"%s\": %s\n", value,
              odbc::DRV_LikeMatch(1, value, -3, "Cust%Entry", -3, 1) ? "match" : "no match");
  std::string sum;
  sql::EXE_DigAdd(sum, "999999999999.99", "0.01");
  std::printf("digit strings: 999999999999.99 + 0.01 = %s\n", sum.c_str());
  return 0;
}

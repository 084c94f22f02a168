/*
 * Drives a RecordingProgress through the ecProgressDlg interface and checks the log it keeps and
 * the poll at which it reports cancel. RunSteps plays the library's part: it sets up the status
 * and range, then sets the position and polls once per step, stopping at the first poll that
 * returns true.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RecordingProgress.h"

namespace {
// How the library drives a dialog: through the interface, polling once per step.
int RunSteps(ecProgressDlg* pDlg, int nSteps) {
  if (pDlg) {
    pDlg->SetStatus("Estimating");
    pDlg->SetRange(0, nSteps);
    pDlg->SetStep(1);
  }
  for (int i = 0; i < nSteps; ++i) {
    if (pDlg) {
      pDlg->SetPos(i);
      // Step i makes poll i + 1, so a cancel at poll n returns n - 1: pressing at poll 3 returns
      // 2, the number of steps completed before it.
      if (pDlg->CheckCancelButton()) return i;
    }
  }
  return nSteps;
}
}  // namespace

TEST(RecordingProgress, RecordsEveryCallInOrder) {
  RecordingProgress dlg;
  EXPECT_EQ(RunSteps(&dlg, 2), 2);
  EXPECT_EQ(dlg.vCalls,
            (std::vector<std::string>{"SetStatus(Estimating)", "SetRange(0,2)", "SetStep(1)",
                                      "SetPos(0)", "CheckCancelButton()=false", "SetPos(1)",
                                      "CheckCancelButton()=false"}));
  EXPECT_EQ(dlg.nPolls, 2);
  EXPECT_EQ(dlg.nHigh, 2);
  EXPECT_EQ(dlg.vPos, (std::vector<int>{0, 1}));
  EXPECT_EQ(dlg.vStatus, (std::vector<std::string>{"Estimating"}));
}

TEST(RecordingProgress, PressesCancelAtTheChosenPoll) {
  for (int n : {1, 3, 5}) {
    RecordingProgress dlg(n);
    EXPECT_EQ(RunSteps(&dlg, 10), n - 1) << n;
    EXPECT_EQ(dlg.nPolls, n);
    EXPECT_EQ(dlg.vCalls.back(), "CheckCancelButton()=true");
  }
  // Polls count from 1, so 0 matches none of them and all 50 steps run.
  RecordingProgress never(0);
  EXPECT_EQ(RunSteps(&never, 50), 50);
  RecordingProgress later;
  EXPECT_FALSE(later.CheckCancelButton());
  later.PressCancel();
  EXPECT_TRUE(later.CheckCancelButton());
  EXPECT_TRUE(later.CheckCancelButton());  // stays pressed
  EXPECT_EQ(RunSteps(nullptr, 4), 4);      // no dialog: nothing to call
}

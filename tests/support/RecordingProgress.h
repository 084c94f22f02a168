#pragma once
// A progress dialog for tests: records every call in order and can press the
// cancel button once it has been polled a given number of times.
//
//   RecordingProgress dlg(3);        // the third CheckCancelButton returns true
//   model.Run(&dlg);
//   EXPECT_EQ(dlg.nPolls, 3);
//   EXPECT_EQ(dlg.vCalls.front(), "SetStatus(Estimating)");
#include <string>
#include <vector>

#include "host/ecProgressDlg.h"

class RecordingProgress : public ecProgressDlg {
 public:
  // nCancelAtPoll: the poll (1-based) from which CheckCancelButton returns
  // true; 0 never cancels.
  explicit RecordingProgress(int nCancelAtPoll = 0) : nCancelAtPoll(nCancelAtPoll) {}

  void SetStatus(const std::string& sText) override {
    vStatus.push_back(sText);
    vCalls.push_back("SetStatus(" + sText + ")");
  }
  void SetRange(int nLow, int nHigh) override {
    this->nLow = nLow;
    this->nHigh = nHigh;
    vCalls.push_back("SetRange(" + std::to_string(nLow) + "," + std::to_string(nHigh) + ")");
  }
  void SetStep(int nStep) override {
    this->nStep = nStep;
    vCalls.push_back("SetStep(" + std::to_string(nStep) + ")");
  }
  void SetPos(int nPos) override {
    vPos.push_back(nPos);
    vCalls.push_back("SetPos(" + std::to_string(nPos) + ")");
  }
  bool CheckCancelButton() override {
    ++nPolls;
    const bool b = nCancelAtPoll > 0 && nPolls >= nCancelAtPoll;
    vCalls.push_back(b ? "CheckCancelButton()=true" : "CheckCancelButton()=false");
    return b;
  }

  // Presses cancel from the next poll on.
  void PressCancel() { nCancelAtPoll = nPolls + 1; }

  int nCancelAtPoll = 0;
  int nPolls = 0;
  int nLow = 0, nHigh = 0, nStep = 0;
  std::vector<std::string> vStatus;  // every status text, in order
  std::vector<int> vPos;             // every position, in order
  std::vector<std::string> vCalls;   // every call, in order, as text
};

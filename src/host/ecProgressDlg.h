#pragma once
// Progress dialog interface; the library skips every use when the pointer is null.
#include <string>

class ecProgressDlg {
 public:
  virtual ~ecProgressDlg() = default;
  virtual void SetStatus(const std::string& sText) = 0;
  virtual void SetRange(int nLow, int nHigh) = 0;
  virtual void SetStep(int nStep) = 0;
  virtual void SetPos(int nPos) = 0;
  // True once the user has asked to stop.
  virtual bool CheckCancelButton() = 0;
};

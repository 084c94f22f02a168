#pragma once
// The application's progress dialog: a redrawn bar on a terminal, plain lines
// otherwise, nothing when quiet. Ctrl-C (SIGINT) presses its cancel button.
#include <chrono>
#include <cstdio>
#include <string>

#include "host/ecProgressDlg.h"

class ConsoleProgress : public ecProgressDlg {
public:
  enum class Mode { Bar, Lines, Quiet };
  ConsoleProgress(Mode mode, std::FILE* out = stderr);
  ~ConsoleProgress() override;
  ConsoleProgress(const ConsoleProgress&) = delete;
  ConsoleProgress& operator=(const ConsoleProgress&) = delete;

  // Bar on a terminal, lines otherwise.
  static Mode DefaultMode(std::FILE* out);

  void SetStatus(const std::string& sText) override;
  void SetRange(int nLow, int nHigh) override;
  void SetStep(int nStep) override { m_nStep = nStep; }
  void SetPos(int nPos) override;
  bool CheckCancelButton() override;

  // Installs the SIGINT handler that sets the cancel flag (the previous
  // handler comes back with the destructor).
  void CatchInterrupt();
  static bool Interrupted();
  // Ends the bar's line.
  void Finish();

private:
  void Draw(bool bForce);
  Mode m_mode;
  std::FILE* m_out;
  std::string m_sStatus;
  int m_nLow = 0, m_nHigh = 100, m_nPos = 0, m_nStep = 1;
  bool m_bDrawn = false;
  bool m_bHandler = false;
  void (*m_pOldHandler)(int) = nullptr;
  std::chrono::steady_clock::time_point m_tLast{};
};

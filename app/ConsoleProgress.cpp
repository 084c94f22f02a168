/*
 * Redraws one terminal line or prints each new status as its own line, and turns SIGINT into a
 * flag that callers poll. The setters store state and call Draw, which writes only in Bar mode;
 * the destructor also ends the bar's line. All instances share the flag.
 */
#include "ConsoleProgress.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

namespace {
// A signal handler may portably do little more than set such a flag.
volatile std::sig_atomic_t g_bInterrupted = 0;
extern "C" void OnInterrupt(int) { g_bInterrupted = 1; }
}  // namespace

ConsoleProgress::ConsoleProgress(Mode mode, std::FILE* out) : m_mode(mode), m_out(out) {}

ConsoleProgress::~ConsoleProgress() {
  Finish();
  if (m_bHandler) std::signal(SIGINT, m_pOldHandler);
}

ConsoleProgress::Mode ConsoleProgress::DefaultMode(std::FILE* out) {
  return ::isatty(::fileno(out)) ? Mode::Bar : Mode::Lines;
}

void ConsoleProgress::CatchInterrupt() {
  g_bInterrupted = 0;
  m_pOldHandler = std::signal(SIGINT, OnInterrupt);
  m_bHandler = true;
}

bool ConsoleProgress::Interrupted() { return g_bInterrupted != 0; }

void ConsoleProgress::SetStatus(const std::string& sText) {
  if (sText == m_sStatus) return;
  m_sStatus = sText;
  if (m_mode == Mode::Lines) {
    std::fprintf(m_out, "%s\n", sText.c_str());
    std::fflush(m_out);
  } else {
    Draw(true);
  }
}

void ConsoleProgress::SetRange(int nLow, int nHigh) {
  m_nLow = nLow;
  // An empty or reversed range becomes one step wide, so Draw does not divide by zero.
  m_nHigh = nHigh > nLow ? nHigh : nLow + 1;
  m_nPos = nLow;
  Draw(true);
}

void ConsoleProgress::SetPos(int nPos) {
  m_nPos = nPos;
  Draw(false);
}

bool ConsoleProgress::CheckCancelButton() { return g_bInterrupted != 0; }

void ConsoleProgress::Draw(bool bForce) {
  if (m_mode != Mode::Bar) return;
  auto now = std::chrono::steady_clock::now();
  if (!bForce && now - m_tLast < std::chrono::milliseconds(100)) return;
  m_tLast = now;
  // Position 50 in 0 to 200 gives f = 0.25, so 8 of 30 cells (7.5 rounded up) and 25%.
  double f = static_cast<double>(m_nPos - m_nLow) / (m_nHigh - m_nLow);
  f = f < 0 ? 0 : (f > 1 ? 1 : f);
  const int nWidth = 30, nFull = static_cast<int>(f * nWidth + 0.5);
  std::string bar(static_cast<std::size_t>(nFull), '#');
  bar.resize(nWidth, '.');
  std::string s = m_sStatus.size() > 60 ? m_sStatus.substr(0, 57) + "..." : m_sStatus;
  // Padding to 60 columns overwrites what a longer earlier status left behind.
  std::fprintf(m_out, "\r[%s] %3d%%  %-60s", bar.c_str(), static_cast<int>(f * 100 + 0.5), s.c_str());
  std::fflush(m_out);
  m_bDrawn = true;
}

void ConsoleProgress::Finish() {
  if (m_bDrawn) {
    std::fprintf(m_out, "\n");
    std::fflush(m_out);
    m_bDrawn = false;
  }
}

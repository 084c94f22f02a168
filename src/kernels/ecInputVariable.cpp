#include "kernels/ecInputVariable.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "data/ecDataSegments.h"
#include "foundation/ecError.h"
#include "foundation/ecIntervals.h"
#include "host/ecEvent.h"
#include "host/ecRunData.h"
#include "kernels/ecRingBuffer.h"

namespace {

// Counts beyond this are longer than any segment can be; saturating there
// keeps the index arithmetic below far from overflow.
constexpr long long kMaxCount = 1LL << 40;

// Integer part of (rate x time + 0.5). The product is formed in single
// precision, like the rate itself. A value that is not a number gives nNaN.
long long TimeToSamples(float fRate, float fTime, long long nNaN) {
  const double x = static_cast<double>(fRate * fTime) + 0.5;
  if (std::isnan(x)) return nNaN;
  if (x >= static_cast<double>(kMaxCount)) return kMaxCount;
  if (x <= -static_cast<double>(kMaxCount)) return -kMaxCount;
  return static_cast<long long>(x);  // truncation toward zero
}

// Restores the padding of the caller's intervals however the load ends.
struct PaddingGuard {
  ecIntervals* p;
  int n;
  ~PaddingGuard() { p->nPadding = n; }
};

}  // namespace

std::string ecInputVariable::GetID() const {
  if (m_pPar == nullptr) throw ecError("[ecInputVariable::GetID] Technical error (m_pPar==NULL)");
  return m_pPar->sName;
}

bool ecInputVariable::SelectEvent(const std::string& sEventName) const {
  if (m_pPar == nullptr)
    throw ecError("[ecInputVariable::SelectEvent] Technical error (m_pPar==NULL)");
  return m_pPar->SelectEvent(sEventName);
}

void ecInputVariable::DetectChannelEvents(ecContinuous<float>* pCnt, ecIntervals* pIntervals) {
  static const std::string sPrefix = "[ecInputVariable::AddChannelEvents] ";
  if (m_pPar == nullptr) throw ecError(sPrefix + "Technical error (null pointer)");
  const Par_Vtx_InputVariable& par = *m_pPar;
  if (par.sKind != "channel" || !par.bDetect) return;
  if (pCnt == nullptr || pIntervals == nullptr)
    throw ecError(sPrefix + "Technical error (null pointer)");

  // Detection channel: the first row whose label is exactly sChannel.
  const ecLabeledMatrix<float>& wd = pCnt->WorkingData;
  if (wd.nrow() < 1) throw ecError(sPrefix + "Technical error: WorkingData uninitialized.");
  int iRow = -1;
  for (int r = 0; r < wd.nrow() && iRow < 0; ++r)
    if (wd.GetRowLabeledState(r).GetLabel() == par.sChannel) iRow = r;
  if (iRow < 0) throw ecError(sPrefix + "No match found in data for channel " + par.sChannel);

  // The usable intervals themselves, without padding.
  ecDataSegments seg;
  {
    PaddingGuard guard{pIntervals, pIntervals->nPadding};
    pIntervals->nPadding = 0;
    std::vector<int> vChannel{iRow};
    seg.InitializeData(pCnt, &vChannel, pIntervals);
  }

  const float fRate = static_cast<float>(1.0 / pCnt->GetSamplingInterval());
  const long long nBaseline = TimeToSamples(fRate, par.fBaseline, 0);
  if (nBaseline < 1) throw ecError(sPrefix + "Baseline interval for event detection too small");
  const long long nSignal = TimeToSamples(fRate, par.fSignal, 0);
  if (nSignal < 1) throw ecError(sPrefix + "Signal interval for event detection too small");
  const long long nFill = std::max(nBaseline, nSignal);
  const long long nGap = TimeToSamples(fRate, par.fGap, -1);
  if (nGap < 0) throw ecError(sPrefix + "Negative gap not permitted");
  const long long nSkip = std::max(TimeToSamples(fRate, par.fDeadTime, 0) - nFill, 0LL);

  // A comparison needs nGap + nBaseline + nFill + 1 samples of one segment.
  // The windows are allocated only when some segment is that long, so that
  // a window longer than the data never costs memory.
  const long long nNeeded = nGap + nBaseline + nFill + 1;
  bool bAnyComparison = false;
  for (int s = 0; s < seg.nSeg; ++s) bAnyComparison = bAnyComparison || seg.pnSamp[s] >= nNeeded;

  if (bAnyComparison) {
    ecRingBuffer baseline, signal;
    baseline.Initialize(static_cast<int>(nBaseline));
    signal.Initialize(static_cast<int>(nSignal));

    ecEvent event;
    event.SetEventName(par.sName);
    event.SetType(ecEvent::kTypeUsable);
    const double dThreshold = par.fThreshold;
    const bool bPositive = par.bPositiveThreshold;
    ecEventList& events = pCnt->EventList;

    for (int s = 0; s < seg.nSeg; ++s) {
      const long long nSamp = seg.pnSamp[s];
      if (nSamp < nNeeded) continue;  // no comparison can fall due here
      long long b = 0, g = nGap + nBaseline, b0 = 0;
      bool bRestart = true;
      while (g < nSamp) {
        if (bRestart) {
          baseline.Reset();
          signal.Reset();
          b0 = b;
          bRestart = false;
        }
        const double dBase =
            baseline.UpdateAverage(seg.GetData(s, 0, static_cast<unsigned int>(b)));
        const double dSig = signal.UpdateAverage(seg.GetData(s, 0, static_cast<unsigned int>(g)));
        if (b - b0 >= nFill) {
          if (!bPositive)
            throw ecError(sPrefix +
                          "Only positive thresholds currently supported.  Contact QRV for status.");
          if (dSig - dBase >= dThreshold) {
            const int iSamp = seg.SegSamp_to_Samp(Int02(s, static_cast<int>(g - nSignal + 1)));
            event.SetSamples(iSamp, iSamp);
            events.AppendOneEvent(event);
            bRestart = true;
            b += nSkip;
            g += nSkip;
          }
        }
        ++b;
        ++g;
      }
    }
  }

  if (par.bReview) throw ecError(sPrefix + "Analyst requested to review detected events");
}

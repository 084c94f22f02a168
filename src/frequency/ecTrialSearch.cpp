#include "frequency/ecTrialSearch.h"

#include <climits>
#include <cmath>

#include "foundation/ecError.h"

int ecTrialSearch::SecondsToSamples(float fSeconds, double dRate, const std::string& sPrefix,
                                    const std::string& sWhat) {
  const double d = std::floor(std::fabs(static_cast<double>(fSeconds)) * dRate + 0.5);
  if (!std::isfinite(d) || d > static_cast<double>(INT_MAX))
    throw ecError(sPrefix + "Invalid trial window (" + sWhat + ")");
  const int n = static_cast<int>(d);
  return fSeconds < 0.0f ? -n : n;
}

bool ecTrialSearch::Window(const ecMultiEventTrial& trial, int nTrialStart, int nTrialEnd,
                           long long& iStart, long long& iEnd) {
  if (trial.vEvents.empty()) return false;
  iStart = static_cast<long long>(trial.vEvents.front().GetBeginSample()) + nTrialStart;
  iEnd = static_cast<long long>(trial.vEvents.back().GetBeginSample()) + nTrialEnd;
  return true;
}

int ecTrialSearch::Find(ecContinuous<float>* pCnt, const std::vector<std::string>& vsSequence,
                        float fTrialStart, float fTrialEnd, int nNMax, const std::string& sPrefix,
                        ecMultiEventTrialList& trials, int& nTrialStart, int& nTrialEnd,
                        float& fRate) {
  if (pCnt == nullptr) throw ecError(sPrefix + "Technical error (m_pCnt == NULL)");
  // Both estimators model two events per trial, so a trial is made of at
  // least two named events; one name would leave the window end undefined.
  if (vsSequence.size() < 2)
    throw ecError(sPrefix + "The trial sequence must name at least 2 events (it names " +
                  std::to_string(vsSequence.size()) + ")");

  const ecEventList& list = pCnt->GetEventList();
  const float r = list.GetSamplingRate();
  if (!(r > 0.0f) || !std::isfinite(r)) throw ecError(sPrefix + "Invalid sampling rate");
  fRate = r;
  nTrialStart = SecondsToSamples(fTrialStart, r, sPrefix, "m_fTrialStart");
  nTrialEnd = SecondsToSamples(fTrialEnd, r, sPrefix, "m_fTrialEnd");

  trials.Clear();
  const std::vector<ecEvent>& ev = list.Events();
  const long long nE = static_cast<long long>(ev.size());
  const long long nL = static_cast<long long>(vsSequence.size());
  // A window that runs past the last sample cannot be read in full; it is
  // dropped like one that starts before sample 0.
  const long long nSlices = pCnt->pFile != nullptr ? pCnt->pFile->GetNumSlices() : 0;

  // The last start position examined is E - L - 1: a run closed by the
  // list's very last event does not make a trial.
  for (long long i = 0; i < nE - nL; ++i) {
    bool bMatch = true;
    for (long long k = 0; k < nL && bMatch; ++k)
      bMatch = ev[static_cast<std::size_t>(i + k)].GetEventName() ==
               vsSequence[static_cast<std::size_t>(k)];
    if (!bMatch) continue;

    ecMultiEventTrial trial;
    for (long long k = 0; k < nL; ++k) trial.AppendEvent(ev[static_cast<std::size_t>(i + k)]);
    long long iStart = 0, iEnd = 0;
    Window(trial, nTrialStart, nTrialEnd, iStart, iEnd);
    const long long n = iEnd - iStart + 1;
    if (iStart < 0 || n < 1 || n > nNMax) continue;
    if (iEnd > INT_MAX) continue;
    if (nSlices > 0 && iEnd >= nSlices) continue;
    if (list.IsOverlappingExclude(static_cast<int>(iStart), static_cast<int>(iEnd), false))
      continue;
    trial.iStart = static_cast<int>(iStart);
    trial.iEnd = static_cast<int>(iEnd);
    trials.Append(trial);
  }
  return trials.GetNumTrials();
}

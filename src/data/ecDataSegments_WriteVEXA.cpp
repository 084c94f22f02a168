// Export of the estimation intervals as one continuous file set: the unpadded
// parts of all segments laid end to end in unpad-table order, a boundary
// event at every join, and the recording's events that lie inside the
// exported stretches moved to their new positions.
#include <cstdio>
#include <fstream>

#include "data/ecDataSegments.h"
#include "foundation/ecError.h"
#include "host/ecArray.h"
#include "host/ecEventList.h"
#include "writers/ecWriterIO.h"

void ecDataSegments::WriteVEXA(const std::string& sFile, ecEventList* pEventList,
                               float** p2fExtern) {
  static const std::string sPrefix = "[ecDataSegments::WriteVEXA] ";
  if (!(fSampRate > 0.0f)) throw ecError(sPrefix + "Technical error (invalid sample rate)");
  if (static_cast<int>(vChanLabState.size()) != nChan)
    throw ecError(sPrefix + "Technical error (inconsistent number of channels)");

  const std::string sData = sFile + ".bin";
  const std::string sHeader = sData + ".vexa_hdr";
  const std::string sEvents = sData + ".evt";
  {
    std::ofstream os(sHeader, std::ios::out | std::ios::trunc);
    if (!os) throw ecError(sPrefix + "Unable to open " + sHeader + " for output");
    ecWriterIO::WriteCntHeader(
        os, sData, nChan, fSampRate, GetNumSamplesUnpadded(),
        [&](int c) { return vChanLabState[static_cast<std::size_t>(c)].GetLabel(); },
        [&](int c) {
          return static_cast<long>(
              static_cast<int>(vChanLabState[static_cast<std::size_t>(c)].GetState()));
        });
  }

  std::FILE* fp = std::fopen(sData.c_str(), "wb");
  if (!fp) throw ecError(sPrefix + "Write access failed for " + sData);
  // One entry's block at a time: memory stays within the longest interval.
  struct Closer {
    std::FILE*& fp;
    float** p = nullptr;
    ~Closer() {
      ecArray::Free(p);
      if (fp) std::fclose(fp);
    }
  } guard{fp};
  bool bShort = false;
  for (const Int03& e : vUnpadTable) {
    const int s = e.i1, a = e.i2, b = e.i3;
    const int u = SegSamp_to_Unpadded(Int02(s, a));
    // The caller's matrix is indexed by u: an entry without an unpadded
    // index must not read before it.
    if (u < 0) throw ecError(sPrefix + "Technical error (iSampU1<0)");
    const int n = b - a + 1;
    if (n <= 0) continue;
    if (!ecArray::Alloc(guard.p, n, nChan))
      throw ecError(sPrefix + "Memory allocation failed (p2fSegUnpad == NULL)");
    float** p2fSegUnpad = guard.p;
    for (int k = a; k <= b; ++k)
      for (int c = 0; c < nChan; ++c)
        p2fSegUnpad[k - a][c] =
            p2fExtern ? p2fExtern[c][u + k - a] : GetData(s, c, static_cast<unsigned int>(k));
    const std::size_t nValues = static_cast<std::size_t>(n) * static_cast<std::size_t>(nChan);
    if (nValues && ecWriterIO::WriteFloatsLE(fp, p2fSegUnpad[0], nValues) != nValues) bShort = true;
    ecArray::Free(guard.p);
  }
  const bool bClosed = std::fclose(fp) == 0;
  fp = nullptr;
  if (bShort || !bClosed) throw ecError(sPrefix + "Data incompletely written to " + sData);

  ecEventList events;
  events.SetSamplingRate(fSampRate);
  ecEvent boundary;
  boundary.SetSegmentBoundaryDefaults();
  for (std::size_t j = 0; j < vUnpadTable.size(); ++j) {
    const Int03& e = vUnpadTable[j];
    const int s = e.i1, a = e.i2, b = e.i3;
    const int iSampU1 = SegSamp_to_Unpadded(Int02(s, a));
    if (iSampU1 < 0) throw ecError(sPrefix + "Technical error (iSampU1<0)");
    if (j >= 1) {
      boundary.SetSamples(iSampU1, iSampU1);
      events.AppendOneEvent(boundary);
    }
    if (!pEventList) continue;
    const int iS = SegSamp_to_Samp(Int02(s, a));
    const int iE = iS + b - a;
    pEventList->ResetReadPosition();
    for (ecEvent* pEv = pEventList->GetNextEvent(false); pEv;
         pEv = pEventList->GetNextEvent(false)) {
      if (pEv->GetBeginSample() < iS || pEv->GetEndSample() > iE) continue;
      ecEvent moved = *pEv;
      const int d = iSampU1 - iS;
      moved.SetSamples(pEv->GetBeginSample() + d, pEv->GetEndSample() + d);
      events.AppendOneEvent(moved);
    }
  }
  events.SortEventListInTimelyOrder("");
  events.Write(sEvents);
}

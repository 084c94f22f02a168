/*
 * Extends the average writer by a third dimension: a stack of epochs, one per separation, kept in
 * p3fData beside the inherited matrix. Work on single epochs is left to the base class, by
 * pointing p2fData at a slice for detrending or copying a slice into it for writing. Free,
 * Initialize, DetrendAndBaseline and Write hide the base versions without being virtual, so a call
 * through an ecAvgWriter reference reaches only the base part.
 */
#include "writers/ecAvgWriter2.h"

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecArray.h"
#include "writers/ecWriterIO.h"

ecAvgWriter2::~ecAvgWriter2() { Free(); }

void ecAvgWriter2::Free() {
  ecAvgWriter::Free();
  ecArray::Free(p3fData);
  ecArray::Free(pfSigma);
}

void ecAvgWriter2::Initialize(int nsigma, int nchan, int nsamp, float samplerate,
                              float fStartLatency) {
  static const std::string sPrefix = "[ecAvgWriter2::Initialize] ";
  // The base Initialize releases only the base arrays, so slices of an earlier size have to go
  // here.
  Free();
  ecAvgWriter::Initialize(nchan, nsamp, samplerate, fStartLatency);
  if (nsigma < 1) throw ecError(sPrefix + "Technical error (nsigma<1)");
  nSigma = nsigma;
  if (!ecArray::Alloc(p3fData, nSigma, nChan, nSamp))
    throw ecError(sPrefix + "Out of memory (p3fData)");
  if (!ecArray::Alloc(pfSigma, nSigma)) throw ecError(sPrefix + "Out of memory (pfSigma)");
}

void ecAvgWriter2::DetrendAndBaseline() {
  if (!p3fData) return;
  float** pOwn = p2fData;
  const bool bOwnExtern = bExternData;
  // The slices are borrowed: mark them external so that nothing here can
  // release them, and put the writer's own matrix back whatever happens.
  struct Restore {
    ecAvgWriter2& w;
    float** p;
    bool b;
    ~Restore() {
      w.p2fData = p;
      w.bExternData = b;
    }
  } restore{*this, pOwn, bOwnExtern};
  bExternData = true;
  for (int s = 0; s < nSigma; ++s) {
    // Each pass redirects p2fData to one slice, which the base method corrects in place using the
    // shared nChan, nSamp and fStartLat.
    p2fData = p3fData[s];
    ecAvgWriter::DetrendAndBaseline();
  }
}

void ecAvgWriter2::CompareMC_Correlate(ecAvgWriter2& other, ecAvgWriter2& out) {
  static const std::string sPrefix = "[cAvgWriter2::CompareMC_Correlate] ";
  if (!IsCompatible(other)) throw ecError(sPrefix + "Incompatible comparison data");
  if (nSigma != other.nSigma) throw ecError(sPrefix + "Incompatible numbers of event separations");
  if (nChan < 3) throw ecError(sPrefix + "Fewer than 3 channels");
  // out is re-initialized below, which would release an input it aliases.
  if (&out == this || &out == &other)
    throw ecError(sPrefix + "Technical error (output aliases input)");
  if (!p3fData || !other.p3fData) throw ecError(sPrefix + "Technical error (p3fData == NULL)");
  out.Initialize(nSigma, 1, nSamp, fSampRate, fStartLat);
  out.psChannel[0] = "corr";
  for (int s = 0; s < nSigma; ++s) {
    out.pfSigma[s] = pfSigma[s];
    for (int k = 0; k < nSamp; ++k)
      out.p3fData[s][0][k] = ecWriterIO::CorrelateAcross(p3fData[s], other.p3fData[s], nChan, k);
  }
}

std::string ecAvgWriter2::SeparationLabel(float fSigma) {
  // Halves round away from zero, so that -0.25 s is -250ms as 0.25 s is 250ms.
  const double x = static_cast<double>(fSigma) * 1000.0;
  // Mirrored because RoundHalfUp alone pulls negative halves toward zero: for x = -2.5 it gives
  // -2, whereas -RoundHalfUp(2.5) is -3.
  const int n = x < 0.0 ? -ecWriterIO::RoundHalfUp(-x) : ecWriterIO::RoundHalfUp(x);
  return std::to_string(n) + "ms";
}

std::string ecAvgWriter2::SliceLabel(int s) const { return SeparationLabel(pfSigma[s]); }

void ecAvgWriter2::Write(const std::string& sFile) {
  if (nChan < 1 || !p3fData) return;
  std::vector<std::string> vsLabel(static_cast<std::size_t>(nSigma));
  for (int s = 0; s < nSigma; ++s) vsLabel[static_cast<std::size_t>(s)] = SliceLabel(s);
  // Two slices with one label would share a file (the second replacing the
  // first) or a channel name; refuse before anything is written.
  const auto [t, u] = ecWriterIO::FirstSharedLabel(vsLabel);
  // For example, 0.25 s and 0.2504 s both become 250ms, so the message quotes the seconds as well
  // as the label.
  if (t >= 0)
    throw ecError("[ecAvgWriter2::Write] The separations " + ecWriterIO::NumberText(pfSigma[t]) +
                  " s and " + ecWriterIO::NumberText(pfSigma[u]) + " s share the label " +
                  vsLabel[static_cast<std::size_t>(u)]);
  if (nChan >= 2) {
    if (!p2fData) throw ecError("[ecAvgWriter::Write] Technical error (p2fData == NULL)");
    for (int s = 0; s < nSigma; ++s) {
      // A slice is contiguous, so one copy moves all its channels; p2fData is overwritten each
      // time and ends up holding the last slice.
      std::copy(p3fData[s][0], p3fData[s][0] + static_cast<std::size_t>(nChan) * nSamp, p2fData[0]);
      ecAvgWriter::Write(nSigma == 1 ? sFile : sFile + "_" + vsLabel[static_cast<std::size_t>(s)],
                         false);
    }
    return;
  }
  // With one channel the separations take the place of channels: 4 separations of 60 samples
  // become a single 4 x 60 file whose rows are named by separation.
  ecAvgWriter w;
  w.Initialize(nSigma, nSamp, fSampRate, fStartLat);
  for (int s = 0; s < nSigma; ++s) {
    w.psChannel[s] = vsLabel[static_cast<std::size_t>(s)];
    std::copy(p3fData[s][0], p3fData[s][0] + nSamp, w.p2fData[s]);
  }
  w.Write(sFile, false);
  w.Free();
}

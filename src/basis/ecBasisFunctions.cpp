/*
 * Builds a matrix B of basis functions over a latency window, one function per row and one time
 * sample per column, from the settings in pDef. SetTimingParameters must fix the window first,
 * because Generate takes the width of B from nSamp. Generate fills B by a recurrence over degree,
 * drops the unwanted low degrees, then normalizes and orthonormalizes if asked. A family generator
 * reports failure by returning false with the reason in sStatus, which Generate turns into an
 * ecError. The compact section carries only the timing and dTheta, so B has to be generated again
 * after ReadCompact.
 */
#include "basis/ecBasisFunctions.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

#include "foundation/ecError.h"
#include "foundation/ecXml.h"
#include "host/ecLinAlg.h"
#include "writers/ecAvgWriter.h"

namespace {
// Latencies in samples are kept well inside the int range so that the window
// length cannot overflow.
constexpr double kMaxLatencySamples = 1e9;
// Largest basis matrix Generate builds (elements of double): 1 GiB.
constexpr std::int64_t kMaxBasisElements = std::int64_t(1) << 27;

// Truncates toward zero; the caller has checked the range.
int Trunc(double x) { return static_cast<int>(x); }
}  // namespace

ecBasisFunctions::ecBasisFunctions() : sStatus("Under construction.  Contact QRV for status.") {}

ecBasisFunctions::~ecBasisFunctions() { Free(); }

void ecBasisFunctions::Free() { B.resize(0, 0); }

void ecBasisFunctions::SetTimingParameters(float fRate) {
  static const std::string sPrefix = "[ecBasisFunctions::SetTimingParameters] ";
  if (!(fRate > 0.0f)) throw ecError(sPrefix + "Sample rate must be positive");
  if (!pDef) throw ecError(sPrefix + "Technical error (pDef==NULL)");
  fSampleRate = fRate;
  if (pDef->fStartLatency > pDef->fStopLatency)
    throw ecError(sPrefix + "Requested start latency must not exceed stop latency");
  // Rounds the magnitude and then restores the sign, so halves go away from zero and the window is
  // symmetric about latency 0. At 250 Hz, -0.011 s gives 2.75 + 0.5 = 3.25, truncated to 3, hence
  // sample -3.
  auto toSamples = [&](float fLat) {
    const double d = std::fabs(static_cast<double>(fLat)) * static_cast<double>(fRate) + 0.5;
    if (!(d < kMaxLatencySamples))  // also catches NaN and infinity
      throw ecError(sPrefix + "Requested latency out of range");
    const int n = Trunc(d);
    return fLat < 0.0f ? -n : n;
  };
  nStartLat = toSamples(pDef->fStartLatency);
  // The stored latency is that of the rounded sample, not the requested one: 0.011 s at 250 Hz
  // becomes 3 / 250 = 0.012 s.
  fStartLat = static_cast<float>(nStartLat / static_cast<double>(fRate));
  nStopLat = toSamples(pDef->fStopLatency);
  fStopLat = static_cast<float>(nStopLat / static_cast<double>(fRate));
  // Both ends are included: samples -25 to 200 make 226. The limit on each end keeps this sum
  // within a 32-bit int.
  nSamp = nStopLat - nStartLat + 1;
}

int ecBasisFunctions::GetIndexRound(float fLat) const {
  const float f = GetIndexFrac(fLat);
  if (!(f >= 0.0f)) return -1;
  const double r = static_cast<double>(f) + 0.5;
  return r < static_cast<double>(nSamp) ? Trunc(r) : -1;
}

// Accepts the whole interval after the last sample: with 226 samples, 225.9 gives 225, where
// GetIndexRound gives -1.
int ecBasisFunctions::GetIndexTrunc(float fLat) const {
  const float f = GetIndexFrac(fLat);
  if (!(f >= 0.0f)) return -1;
  return static_cast<double>(f) < static_cast<double>(nSamp) ? Trunc(f) : -1;
}

// Maps the first column to -1 and the last to +1; with 5 columns, t = 1 gives (2 - 4) / 4 = -0.5.
// The scale comes from B, so B must already have its size, and a single column is refused because
// it would divide by zero.
double ecBasisFunctions::TimeIndex_to_Neg1_Pos1(int t) {
  const int tmax = B.ncol() - 1;
  if (t < 0 || t > tmax || tmax < 1)
    throw ecError("[ecBasisFunctions::TimeIndex_to_Neg1_Pos1] Technical error (t<0 || t>tmax)");
  return (2.0 * t - tmax) / tmax;
}

// Seconds since the start of the window, not since latency 0: column 0 gives 0 whatever nStartLat
// is.
double ecBasisFunctions::TimeIndex_to_Semi_Infinite(int t) {
  return t / static_cast<double>(fSampleRate);
}

void ecBasisFunctions::Generate() {
  static const std::string sPrefix = "[ecBasisFunctions::Generate] ";
  if (!pDef) throw ecError(sPrefix + "Technical error (pDef==NULL)");
  const int n = pDef->nFunctions;
  if (n < 1) throw ecError(sPrefix + "Zero basis functions");
  const int d0 = pDef->nDegree0;
  if (d0 < 0) throw ecError(sPrefix + "Initial basis function degree is negative");
  if (nSamp < 2) throw ecError(sPrefix + "Fewer than 2 basis function time samples");
  // The recurrences need the degrees below nDegree0 too, so these rows are built and later
  // trimmed: nDegree0 = 2 with 3 functions builds 5 rows and keeps degrees 2 to 4. The 64-bit type
  // keeps the sum and the product from overflowing before they are checked.
  const std::int64_t nRows = static_cast<std::int64_t>(d0) + n;
  if (nRows > std::numeric_limits<int>::max() || nRows * nSamp > kMaxBasisElements)
    throw ecError(sPrefix + "Basis too large (" + std::to_string(nRows) + " functions x " +
                  std::to_string(nSamp) + " samples)");
  B.resize(static_cast<int>(nRows), nSamp);
  if (n == 1) return;

  const std::string& sType = pDef->sType;
  bool bOk;
  if (sType == "chebyshev1")
    bOk = GenerateChebyshev(1);
  else if (sType == "chebyshev2")
    bOk = GenerateChebyshev(2);
  else if (sType == "empirical")
    bOk = GenerateEmpirical();
  else if (sType == "laguerre")
    bOk = GenerateGeneralizedLaguerreFunctions();
  else if (sType == "legendre")
    bOk = GenerateLegendre();
  else if (sType == "logsinusoidal")
    bOk = GenerateLogSinusoidal();
  else if (sType == "sinusoidal")
    bOk = GenerateSinusoidal();
  else
    throw ecError(sPrefix + "Unrecognized function type: " + sType);
  if (!bOk) throw ecError(sPrefix + "Type = " + sType + ": " + sStatus);

  // Trimming comes before the normalization steps so that the discarded degrees have no part in
  // the orthonormal basis.
  TrimB0();
  ApplyTapers();
  if (pDef->sNormalization == "norm_only" || pDef->sNormalization == "norm_SVD") Normalize();
  if (pDef->sNormalization == "norm_SVD") Orthonormalize();
}

// Both kinds share one recurrence and differ only in the degree 1 row. At x = 0.5 the first kind
// runs 1, 0.5, -0.5 and the second 1, 1, 0.
bool ecBasisFunctions::GenerateChebyshev(int iKind) {
  if (B.nrow() < 2) {
    sStatus = "Fewer than 2 basis functions";
    return false;
  }
  if (iKind != 1 && iKind != 2) {
    sStatus = "Technical error: iKind must be 1 or 2";
    return false;
  }
  const int nR = B.nrow(), nC = B.ncol();
  for (int t = 0; t < nC; ++t) {
    const double x = TimeIndex_to_Neg1_Pos1(t);
    B[0][t] = 1.0;
    B[1][t] = iKind == 1 ? x : 2.0 * x;
    for (int k = 2; k < nR; ++k) B[k][t] = 2.0 * x * B[k - 1][t] - B[k - 2][t];
  }
  return true;
}

bool ecBasisFunctions::GenerateLegendre() {
  if (B.nrow() < 2) {
    sStatus = "Fewer than 2 basis functions";
    return false;
  }
  const int nR = B.nrow(), nC = B.ncol();
  for (int t = 0; t < nC; ++t) {
    const double x = TimeIndex_to_Neg1_Pos1(t);
    B[0][t] = 1.0;
    B[1][t] = x;
  }
  for (int k = 2; k < nR; ++k) {
    // Weights of the three-term Legendre recurrence, divided by k. For k = 2 they are 1.5 and 0.5,
    // so x = 0.5 gives 0.375 - 0.5 = -0.125.
    const double a = (2.0 * k - 1.0) / k, b = (k - 1.0) / k;
    for (int t = 0; t < nC; ++t)
      B[k][t] = a * TimeIndex_to_Neg1_Pos1(t) * B[k - 1][t] - b * B[k - 2][t];
  }
  return true;
}

bool ecBasisFunctions::GenerateGeneralizedLaguerreFunctions() {
  if (B.nrow() < 2) {
    sStatus = "Fewer than 2 basis functions";
    return false;
  }
  const double a = pDef->fAlpha, c = pDef->fDecay;
  if (!(a > -1.0)) {
    sStatus = "Generalized Laguerre polynomial alpha parameter <= -1";
    return false;
  }
  if (!(c >= 0.0)) {
    sStatus = "Laguerre function decay parameter is negative";
    return false;
  }
  const int nR = B.nrow(), nC = B.ncol();
  for (int t = 0; t < nC; ++t) {
    const double x = 2.0 * c * TimeIndex_to_Semi_Infinite(t);
    B[0][t] = 1.0;
    B[1][t] = 1.0 - x;  // alpha enters from degree 2 on
    for (int k = 2; k < nR; ++k)
      B[k][t] = ((2.0 * k - 1.0 + a - x) * B[k - 1][t] - (k - 1.0 + a) * B[k - 2][t]) / k;
    // Since x is 2 * c * time, this weight is exp(-c * time): a decay of 5 brings it to exp(-1)
    // after 0.2 s.
    const double w = std::exp(-x / 2.0);
    for (int k = 0; k < nR; ++k) B[k][t] *= w;
  }
  return true;
}

// Families that are not available: the status keeps its text.
bool ecBasisFunctions::GenerateEmpirical() { return false; }
bool ecBasisFunctions::GenerateSinusoidal() { return false; }
bool ecBasisFunctions::GenerateLogSinusoidal() { return false; }

void ecBasisFunctions::TrimB0() {
  // Deletes from the highest degree down, so the indexes of the rows still to be deleted do not
  // shift.
  for (int k = pDef->nDegree0 - 1; k >= 0; --k) B.DeleteRow(k);
}

void ecBasisFunctions::ApplyTapers() {}

// Scales each row to unit sum of squares over the samples, with no factor for the sample interval:
// 1, 1, 1, 1 becomes four times 0.5.
void ecBasisFunctions::Normalize() {
  for (int k = 0; k < B.nrow(); ++k) {
    double* row = B[k];
    double s = 0.0;
    for (int t = 0; t < B.ncol(); ++t) s += row[t] * row[t];
    if (s == 0.0)
      throw ecError("[ecBasisFunctions::Normalize] A basis function is identically zero");
    const double r = std::sqrt(s);
    for (int t = 0; t < B.ncol(); ++t) row[t] /= r;
  }
}

// Replaces the rows of B by orthonormal rows spanning their dominant directions and returns how
// many were kept. The new rows mix the old ones, so a row no longer stands for one degree, and
// there may be fewer than before.
int ecBasisFunctions::Orthonormalize() {
  static const std::string sPrefix = "[ecBasisFunctions::Orthonormalize] ";
  const int r = B.nrow(), m = B.ncol();
  if (m < r) throw ecError(sPrefix + "Fewer time samples than basis functions");
  ecMatrix<double> A(m, r), V(r, r), w(r, 1);
  for (int i = 0; i < r; ++i)
    for (int t = 0; t < m; ++t) A[t][i] = B[i][t];
  if (SVD(A, V, w) != 0) throw ecError(sPrefix + "SVD failed");
  // The first singular value is taken as the largest, so this relies on SVD returning them in
  // descending order.
  if (w[0][0] == 0.0) throw ecError(sPrefix + "Maximum singular value is zero");
  // A zero singular value is never kept, whatever dTheta: its column of A
  // is no direction of the space, and B would get a row of zeros.
  int nKeep = 1;
  // Values 4, 1 and 0.01 with dTheta = 0.1 have ratios 0.25 and 0.0025 to the first, so two are
  // kept. Zeroing the third marks its column to be skipped in the copy below.
  for (int j = 1; j < r; ++j) {
    if (w[j][0] > 0.0 && w[j][0] / w[0][0] >= dTheta)
      ++nKeep;
    else
      w[j][0] = 0.0;
  }
  B.resize(nKeep, m);
  int iRow = 0;
  for (int j = 0; j < r && iRow < nKeep; ++j) {
    if (!(w[j][0] > 0.0)) continue;
    for (int t = 0; t < m; ++t) B[iRow][t] = A[t][j];
    ++iRow;
  }
  return nKeep;
}

void ecBasisFunctions::Write(const std::string& sName, bool bBinary) {
  if (!pDef) throw ecError("[ecBasisFunctions::Write] Technical error (pDef==NULL)");
  ecAvgWriter w;
  w.bBinary = bBinary;
  w.Initialize(B.nrow(), nSamp, fSampleRate, fStartLat);
  // B may be older than the current timing, for instance if SetTimingParameters ran after
  // Generate; the loop below would then index B by the wrong width.
  if (B.ncol() != nSamp)
    throw ecError("[ecBasisFunctions::Write] Technical error (B and nSamp disagree)");
  for (int i = 0; i < B.nrow(); ++i) {
    // Numbering starts at the first kept degree, so nDegree0 = 2 gives B2, B3 and so on.
    w.psChannel[i] = "B" + std::to_string(pDef->nDegree0 + i);
    for (int t = 0; t < nSamp; ++t) w.p2fData[i][t] = static_cast<float>(B[i][t]);
  }
  w.Write(sName + "_" + ecAvgWriter::SafeNamePart(pDef->sName), false);
  w.Free();
}

void ecBasisFunctions::WriteCompact(std::ostream& /*osBinary*/, std::ostream& osText) {
  // Default formatting whatever the state of the caller's stream.
  std::ostringstream os;
  // Default formatting has six significant digits, so the float latencies may be read back
  // slightly changed while the sample indexes stay exact.
  os << "<BasisFunctions>"
     << "<dTheta>" << dTheta << "</dTheta>"
     << "<fSampleRate>" << fSampleRate << "</fSampleRate>"
     << "<fStartLat>" << fStartLat << "</fStartLat>"
     << "<fStopLat>" << fStopLat << "</fStopLat>"
     << "<nSamp>" << nSamp << "</nSamp>"
     << "<nStartLat>" << nStartLat << "</nStartLat>"
     << "<nStopLat>" << nStopLat << "</nStopLat>"
     << "</BasisFunctions>" << '\n';
  osText << os.str();
}

void ecBasisFunctions::ReadCompact(std::istream& /*isBinary*/, ecXml& xml) {
  static const std::string sPrefix = "[ecBasisFunctions::ReadCompact] ";
  ecXml x = xml.Sub("BasisFunctions");
  if (x.IsEmpty()) throw ecError(sPrefix + "<BasisFunctions> tag missing");
  const double dT = x.GetDouble("dTheta");
  const float fRate = x.GetFloat("fSampleRate");
  const float fStart = x.GetFloat("fStartLat");
  const float fStop = x.GetFloat("fStopLat");
  // Repeats what the two indexes imply: -25 and 200 require 226. The check below does the sum in
  // 64 bits because values from the file have no limit yet.
  const int n = x.GetInt("nSamp");
  const int n1 = x.GetInt("nStartLat");
  const int n2 = x.GetInt("nStopLat");
  x.Free();
  // The window drives allocations and indexing later: a damaged section is
  // refused rather than half taken.
  if (!(fRate > 0.0f) || !std::isfinite(fRate) || n1 > n2 ||
      static_cast<std::int64_t>(n2) - n1 + 1 != n)
    throw ecError(sPrefix + "Inconsistent <BasisFunctions> timing");
  // Members are assigned only after the timing check, so a refused section leaves the object as it
  // was.
  dTheta = dT;
  fSampleRate = fRate;
  fStartLat = fStart;
  fStopLat = fStop;
  nSamp = n;
  nStartLat = n1;
  nStopLat = n2;
}

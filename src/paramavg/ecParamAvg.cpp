// ecParamAvg: construction, copies, owned arrays, detrending and the diagnostic log.
#include "paramavg/ecParamAvg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "foundation/ecError.h"
#include "host/ecArray.h"
#include "host/ecPolyDetrend1.h"

// Manages the nested float arrays an averaging object owns, copies such objects deeply, and offers
// a detrend and an append-only text log. AllocArray and FreeArray set each pointer together with
// its Extent, and CopyFrom relies on those extents to size the duplicates. Count multiplies the
// first nDim extents, taking negative ones as 0: 3 x 4 x 64 gives 768, but asking for four
// dimensions of that same array gives 0, because its unused extent is 0. The copy constructor and
// assignment both go through CopyFrom, which ends by handing the duplicates over after Free.
std::size_t ecParamAvg::Extent::Count(int nDim) const {
  std::size_t c = 1;
  for (int i = 0; i < nDim; ++i) c *= static_cast<std::size_t>(n[i] > 0 ? n[i] : 0);
  return c;
}

bool ecParamAvg::AllocArray(float***& p, Extent& x, int n1, int n2, int n3) {
  // Cleared before the attempt, so a failed allocation leaves zero extents beside the null
  // pointer.
  x = Extent();
  if (!ecArray::Alloc(p, n1, n2, n3)) {
    p = nullptr;
    return false;
  }
  x.n[0] = n1;
  x.n[1] = n2;
  x.n[2] = n3;
  return true;
}

// bShared only selects the allocator. The extents are recorded the same way, and FreeArray makes
// no distinction between the two.
bool ecParamAvg::AllocArray(float****& p, Extent& x, int n1, int n2, int n3, int n4, bool bShared) {
  x = Extent();
  if (!(bShared ? ecArray::AllocShared(p, n1, n2, n3, n4) : ecArray::Alloc(p, n1, n2, n3, n4))) {
    p = nullptr;
    return false;
  }
  x.n[0] = n1;
  x.n[1] = n2;
  x.n[2] = n3;
  x.n[3] = n4;
  return true;
}

void ecParamAvg::FreeArray(float***& p, Extent& x) {
  ecArray::Free(p);
  x = Extent();
}

void ecParamAvg::FreeArray(float****& p, Extent& x) {
  ecArray::Free(p);
  x = Extent();
}

// Finds the extents by pointer identity, so it also serves m_p3fAlphaSum and m_p3fAlphaSumPrev
// when they alias one of the two buffers. Null is refused first because an unallocated buffer is
// null too and would match.
const ecParamAvg::Extent* ecParamAvg::SumExtent(float*** p) const {
  if (p == nullptr) return nullptr;
  if (p == m_p3fAlphaSum1) return &m_xAlphaSum1;
  if (p == m_p3fAlphaSum2) return &m_xAlphaSum2;
  return nullptr;
}

ecParamAvg::ecParamAvg() = default;

// The in-class initializers have already set the array pointers to null, so the Free inside
// CopyFrom has no earlier arrays to release.
ecParamAvg::ecParamAvg(const ecParamAvg& other) { CopyFrom(other, "[ecParamAvg::ecParamAvg] "); }

ecParamAvg& ecParamAvg::operator=(const ecParamAvg& other) {
  // Self-assignment must be skipped: CopyFrom calls Free before it reads the source's current and
  // previous sum pointers, which would then be null.
  if (this != &other) CopyFrom(other, "[ecParamAvg::operator=] ");
  return *this;
}

ecParamAvg::~ecParamAvg() { Free(); }

void ecParamAvg::Free() {
  FreeArray(m_p3fA, m_xA);
  FreeArray(m_p3fAlphaSum1, m_xAlphaSum1);
  FreeArray(m_p3fAlphaSum2, m_xAlphaSum2);
  // These two only alias the sum buffers released above, so they are nulled and not freed.
  m_p3fAlphaSum = nullptr;
  m_p3fAlphaSumPrev = nullptr;
  FreeArray(m_p4fAlphaDistrSum, m_xAlphaDistrSum);
  FreeArray(m_p3fAlphaSCP, m_xAlphaSCP);
  m_nAlphaSCP = 0;
}

namespace {
float* First(float*** p) { return p[0][0]; }
float* First(float**** p) { return p[0][0][0]; }
}  // namespace

// Works in stages: duplicate the arrays into locals, assign the members, free the old arrays, then
// adopt the duplicates. sPrefix starts the text of every error thrown here.
void ecParamAvg::CopyFrom(const ecParamAvg& o, const char* sPrefix) {
  // Every owned array is duplicated before anything of *this changes, so a
  // failed copy leaves the target as it was.
  float*** pA = nullptr;
  float*** pSum1 = nullptr;
  float*** pSum2 = nullptr;
  float*** pSCP = nullptr;
  float**** pDistr = nullptr;
  Extent xA, xSum1, xSum2, xSCP, xDistr;
  const std::string sPre(sPrefix);
  // Gives back whatever has been duplicated so far; arrays not reached yet are still null with
  // zero extents.
  auto release = [&]() {
    FreeArray(pA, xA);
    FreeArray(pSum1, xSum1);
    FreeArray(pSum2, xSum2);
    FreeArray(pSCP, xSCP);
    FreeArray(pDistr, xDistr);
  };
  // A null source leaves the destination null, so arrays the source never allocated stay
  // unallocated in the copy.
  auto dup3 = [&](float*** src, const Extent& xs, float***& dst, Extent& xd, const char* sName) {
    if (src == nullptr) return;
    if (!AllocArray(dst, xd, xs.n[0], xs.n[1], xs.n[2])) {
      release();
      throw ecError(sPre + "Out of memory (" + sName + ")");
    }
    const std::size_t n = xs.Count(3);
    // One block copy suffices only because the elements lie contiguously from the first one. With
    // a zero extent there may be no first row to dereference, hence the test.
    if (n > 0) std::memcpy(First(dst), First(src), n * sizeof(float));
  };
  dup3(o.m_p3fA, o.m_xA, pA, xA, "m_p3fA");
  dup3(o.m_p3fAlphaSum1, o.m_xAlphaSum1, pSum1, xSum1, "m_p3fAlphaSum1");
  dup3(o.m_p3fAlphaSum2, o.m_xAlphaSum2, pSum2, xSum2, "m_p3fAlphaSum2");
  dup3(o.m_p3fAlphaSCP, o.m_xAlphaSCP, pSCP, xSCP, "m_p3fAlphaSCP");
  if (o.m_p4fAlphaDistrSum != nullptr) {
    const Extent& xs = o.m_xAlphaDistrSum;
    if (!AllocArray(pDistr, xDistr, xs.n[0], xs.n[1], xs.n[2], xs.n[3])) {
      release();
      throw ecError(sPre + "Out of memory (m_p4fAlphaDistrSum)");
    }
    const std::size_t n = xs.Count(4);
    if (n > 0) std::memcpy(First(pDistr), First(o.m_p4fAlphaDistrSum), n * sizeof(float));
  }

  try {
    m_bBasisOrd0 = o.m_bBasisOrd0;
    m_bSimpleBasis = o.m_bSimpleBasis;
    m_nN = o.m_nN;
    m_nRho = o.m_nRho;
    m_nK = o.m_nK;
    m_nChan = o.m_nChan;
    m_nLat = o.m_nLat;
    m_fGammaFWER = o.m_fGammaFWER;
    m_fKappa = o.m_fKappa;
    m_fKappaThresh = o.m_fKappaThresh;
    m_vfKappa = o.m_vfKappa;
    m_bKappaWeighting = o.m_bKappaWeighting;
    m_bSetKfromB = o.m_bSetKfromB;
    m_bLogShift = o.m_bLogShift;
    m_fShiftFrac = o.m_fShiftFrac;
    m_Rho = o.m_Rho;
    m_U = o.m_U;
    m_W = o.m_W;
    m_V = o.m_V;
    m_nAccumulated = o.m_nAccumulated;
    m_nRepl = o.m_nRepl;
    m_nReplExtra = o.m_nReplExtra;
    m_bAEvaluated = o.m_bAEvaluated;
    m_nR = o.m_nR;
    m_LatBasis = o.m_LatBasis;
    m_fThetaCR = o.m_fThetaCR;
    m_fThetaSNR = o.m_fThetaSNR;
    m_sLB_Weighting = o.m_sLB_Weighting;
    m_bLatReduceAPriori = o.m_bLatReduceAPriori;
    m_nLatReduced = o.m_nLatReduced;
    m_LatReduce = o.m_LatReduce;
    m_bWhitenInFull = o.m_bWhitenInFull;
    m_bReduceInFull = o.m_bReduceInFull;
    m_vSnrLatReduce = o.m_vSnrLatReduce;
    m_vRhoMean = o.m_vRhoMean;
    m_vRhoSD = o.m_vRhoSD;
    m_vShift = o.m_vShift;
    // Both objects then refer to the same dialog, which neither owns.
    m_pProgressDlg = o.m_pProgressDlg;
    m_bLatBasis = o.m_bLatBasis;
    m_b3fAlphaSum = o.m_b3fAlphaSum;
    m_b4fAlphaDistrSum = o.m_b4fAlphaDistrSum;
  } catch (const std::bad_alloc&) {
    release();
    throw ecError(sPre + "Out of memory (members)");
  }

  // From here on only pointers and plain values are assigned and scratch is emptied; nothing more
  // is allocated.
  Free();
  m_p3fA = pA;
  m_xA = xA;
  m_p3fAlphaSum1 = pSum1;
  m_xAlphaSum1 = xSum1;
  m_p3fAlphaSum2 = pSum2;
  m_xAlphaSum2 = xSum2;
  m_p3fAlphaSCP = pSCP;
  m_xAlphaSCP = xSCP;
  // The slot count follows the array, so it is 0 whenever there is no array.
  m_nAlphaSCP = pSCP ? o.m_nAlphaSCP : 0;
  m_p4fAlphaDistrSum = pDistr;
  m_xAlphaDistrSum = xDistr;
  // The current and previous sums point at the copy's own buffers.
  auto map = [&](float*** p) -> float*** {
    if (p == nullptr) return nullptr;
    if (p == o.m_p3fAlphaSum1) return m_p3fAlphaSum1;
    if (p == o.m_p3fAlphaSum2) return m_p3fAlphaSum2;
    return nullptr;
  };
  m_p3fAlphaSum = map(o.m_p3fAlphaSum);
  m_p3fAlphaSumPrev = map(o.m_p3fAlphaSumPrev);

  // The pass and version counters travel with the sums, so the copied coefficients relate to the
  // copied sums as they did in the source.
  m_nPass = o.m_nPass;
  m_nSumVersion = o.m_nSumVersion;
  m_bAlphaPassOpen = o.m_bAlphaPassOpen;
  m_bAlphaSumPrevComplete = o.m_bAlphaSumPrevComplete;
  m_bAEvalPrev = o.m_bAEvalPrev;
  m_nAEvalPass = o.m_nAEvalPass;
  m_nAEvalVersion = o.m_nAEvalVersion;
  // Working storage is emptied and not copied, since copied row pointers would keep the source's
  // addresses.
  m_vfScratch.clear();
  m_vpfScratch.clear();
}

// Fits against the index 0 to n - 1, treating the points as evenly spaced, and subtracts the fit
// in place. All points are accumulated before any is changed, so the fit sees only original
// values.
void ecParamAvg::Detrend(ecVector<float>& v) {
  const int n = v.dim();
  if (n < 3) throw ecError("[ecParamAvg::Detrend] Vector has fewer than 3 points");
  ecPolyDetrend1 fit;
  fit.Initialize(1, 0, n - 1);
  for (int i = 0; i < n; ++i) fit.Accumulate(i, v[i]);
  fit.Solve();
  for (int i = 0; i < n; ++i) v[i] = static_cast<float>(v[i] - fit.Evaluate(i));
}

namespace {
const char* LogFileFromEnvironment() {
  const char* p = std::getenv("ERVM_DIAGNOSTIC_LOG");
  // A variable that is set but empty counts as unset.
  return (p != nullptr && *p != '\0') ? p : nullptr;
}
}  // namespace

std::string ecParamAvg::LogFilePath() {
  if (const char* p = LogFileFromEnvironment()) return p;
#ifdef _WIN32
  return "c:\\Temp\\Test\\DiagnosticLogFile.txt";
#else
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  // The error_code overload reports failure without throwing. With /tmp as the directory the
  // result is /tmp/ervm/DiagnosticLogFile.txt.
  if (ec) dir = "/tmp";
  dir /= "ervm";
  return (dir / "DiagnosticLogFile.txt").string();
#endif
}

void ecParamAvg::Log(const std::string& sText) {
  // A diagnostic aid only: any failure to reach the file is silently ignored.
  try {
    const std::string sPath = LogFilePath();
#ifndef _WIN32
    // Only the default directory is created; a path given through the environment needs its
    // directory to exist already. An error here is dropped, and the open below then simply fails.
    if (LogFileFromEnvironment() == nullptr) {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(sPath).parent_path(), ec);
    }
#endif
    // Opened in append mode and closed on every call, so earlier lines are kept and no handle
    // stays open between calls.
    if (FILE* f = std::fopen(sPath.c_str(), "a")) {
      std::fprintf(f, "%s\n", sText.c_str());
      std::fclose(f);
    }
  } catch (...) {
  }
}

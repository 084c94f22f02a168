// Kernel base: randomization statistics and the <Kernel_Compact> section.
#include <cmath>
#include <istream>
#include <new>
#include <ostream>
#include <sstream>

#include "foundation/ecError.h"
#include "foundation/ecXml.h"
#include "kernels/ecKernel.h"

// Runs the randomization statistics of an averaged kernel and saves or restores the settings and
// averaging engine that derived kernels share. The statistics steps hand no results to each other;
// they work through the state of m_pParamAvg, so their order matters. The compact section holds
// the settings as text followed by the engine's own data, and derived kernels such as ecKernel02
// nest it in their section. Reading replaces the engine object, so pointers to the old one become
// invalid.
template <class T>
void ecKernel<T>::StatisticsForNonZeroKernel(int nRepl, float*** ppEpochs, float fLevel,
                                             bool bExpand, ecParamAvg::DistrSigns* pSigns) {
  static const std::string sPrefix = "[ecKernel::StatisticsForNonZeroKernel] ";
  if (nRepl < 1 || ppEpochs == nullptr || m_pParamAvg == nullptr)
    throw ecError(sPrefix + "Technical error (entry conditions)");
  const int nF = static_cast<int>(m_OccFull.vInterval.size());
  if (nF < 1) throw ecError(sPrefix + "Technical error (nEpochs<1)");
  // ppEpochs must hold one non-null epoch for each full occasion, in the same number as m_OccFull.
  for (int n = 0; n < nF; ++n)
    if (ppEpochs[n] == nullptr) throw ecError(sPrefix + "Technical error (entry conditions)");

  // One coin per epoch and replication after the first, drawn from a
  // generator seeded with 0 in replication-then-epoch order, so a run is
  // reproducible; the engine runs the replications in one call with exactly
  // the sums of the epoch-by-epoch loop.
  m_pParamAvg->AlphaDistrRandomize(nRepl, ppEpochs, nF, 0, pSigns);
  m_pParamAvg->AlphaDistrSignificanceUncorr();
  // The level 0.05 is fixed here; the caller's fLevel reaches only the reconstruction in the next
  // step.
  m_pParamAvg->AlphaDistrPValFWER(0.05f);
  m_pParamAvg->AlphaDistrReconSum02(fLevel, 0, 0);
  // Without bExpand the expanded kernel is not refreshed here, and the caller has to do it when
  // needed.
  if (bExpand) ParamAvg_Expand();
}

// The obsolete mode is refused before any output, which lets ecKernel02 call this early purely as
// a check. A kernel without an engine writes its settings alone.
template <class T>
void ecKernel<T>::WriteCompact(std::ostream& osBinary, std::ostream& osText) {
  static const std::string sPrefix = "[ecKernel<T>::WriteCompact] ";
  if (m_bParamAvgN)
    throw ecError(sPrefix +
                  "Normal equations approach to parameterized averaging obsolete.  Contact QRV.");
  // Default formatting whatever the state of the caller's stream.
  std::ostringstream os;
  os << "<Kernel_Compact>" << '\n'
     << "<bLatReduceAPriori>" << m_bLatReduceAPriori << "</bLatReduceAPriori>"
     << "<bUseAlignedBasisFunctions>" << m_bUseAlignedBasisFunctions
     << "</bUseAlignedBasisFunctions>"
     << "<fCriterionFDM>" << m_fCriterionFDM << "</fCriterionFDM>"
     << "<fCriterionFI>" << m_fCriterionFI << "</fCriterionFI>"
     << "<fSampleRate>" << m_fSampleRate << "</fSampleRate>"
     << "<nChan>" << m_nChan << "</nChan>" << '\n';
  osText << os.str();
  if (m_pParamAvg != nullptr) m_pParamAvg->WriteCompact(osBinary, osText);
  osText << "</Kernel_Compact>" << '\n';
}

// The two flags are optional and keep their current values when their tags are absent.
template <class T>
void ecKernel<T>::ReadCompact(std::istream& isBinary, ecXml& xml) {
  static const std::string sPrefix = "[ecKernel<T>::ReadCompact] ";
  ecXml x = xml.Sub("Kernel_Compact");
  if (x.IsEmpty()) throw ecError(sPrefix + "Kernel_Compact tag missing");
  if (x.TagExists("bLatReduceAPriori")) m_bLatReduceAPriori = x.GetBool("bLatReduceAPriori");
  if (x.TagExists("bUseAlignedBasisFunctions"))
    m_bUseAlignedBasisFunctions = x.GetBool("bUseAlignedBasisFunctions");
  // Read into locals first, so that a rejected sample rate or channel count leaves these members
  // and the old engine as they were.
  const float fCriterionFDM = x.GetFloat("fCriterionFDM");
  const float fCriterionFI = x.GetFloat("fCriterionFI");
  const float fSampleRate = x.GetFloat("fSampleRate");
  const int nChan = x.GetInt("nChan");
  // The negated comparison also catches NaN, for which every comparison is false; isfinite rejects
  // infinity. Later code divides by this rate.
  if (!(fSampleRate > 0.0f) || !std::isfinite(fSampleRate))
    throw ecError(sPrefix + "Invalid sample rate");
  // The channel count sizes the arrays of the derived kernels.
  if (nChan < 0) throw ecError(sPrefix + "Invalid number of channels");
  m_fCriterionFDM = fCriterionFDM;
  m_fCriterionFI = fCriterionFI;
  m_fSampleRate = fSampleRate;
  m_nChan = nChan;
  delete m_pParamAvg;
  // The non-throwing form stores null on failure, so the member never keeps the address of the
  // engine just deleted.
  m_pParamAvg = new (std::nothrow) ecParamAvg();
  if (m_pParamAvg == nullptr) throw ecError(sPrefix + "Technical error (m_pParamAvg==NULL)");
  m_pParamAvg->ReadCompact(isBinary, x);
  x.Free();
}

// Lists the members defined in this file for both element types; a new one must be added here to
// be linkable elsewhere.
#define ERVM_KERNEL_STATISTICS(T)                                                   \
  template void ecKernel<T>::StatisticsForNonZeroKernel(int, float***, float, bool, \
                                                        ecParamAvg::DistrSigns*);   \
  template void ecKernel<T>::WriteCompact(std::ostream&, std::ostream&);            \
  template void ecKernel<T>::ReadCompact(std::istream&, ecXml&);
ERVM_KERNEL_STATISTICS(float)
ERVM_KERNEL_STATISTICS(double)

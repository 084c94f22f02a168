// The model file pair: a tagged-text header (base + ".ervm.hdr") and its binary
// companion (base + ".ervm"), the plain concatenation of the blocks that the
// kernels' sections announce in the header. Also the compatibility check of
// two models.
#include <cctype>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "foundation/ecError.h"
#include "foundation/ecXml.h"
#include "kernels/ecKernel01.h"
#include "kernels/ecKernel02.h"
#include "model/ecERVM.h"

namespace {

// Stores a model as a text header plus a binary file, reads such a pair back and checks whether
// two models match. The binary file has no structure of its own: the header's kernel sections give
// the block sizes, and reading works only because kernels are written and read in the same order
// from one running stream position. ReadCompact therefore compares the number of sections and the
// total size with the header before it creates a kernel. The helpers supply those checks by
// scanning the header text directly. CheckCompatibility touches no file and compares kernels by
// their position in the list.
std::size_t CountElements(const ecXml& x, const std::string& sTag) {
  if (x.IsEmpty()) return 0;
  const std::string sOpen = "<" + sTag + ">";
  const std::string_view text(x.GetTextPtr(), static_cast<std::size_t>(x.GetTextSize()));
  std::size_t n = 0;
  // Only the exact opening tag counts; one with attributes is not found.
  for (std::size_t p = text.find(sOpen); p != std::string_view::npos;
       p = text.find(sOpen, p + sOpen.size()))
    ++n;
  return n;
}

// Sum of the sizes of every block announced in a text ("<_BINARY_name>size<").
// False, with the offending element's name, when a size is not a plain
// non-negative decimal number or the sum would overflow.
// A block name as a message can show it: at most 40 characters, anything
// unprintable (a NUL would end the message) as '?'.
std::string Shown(std::string_view sName) {
  std::string s(sName.substr(0, 40));
  for (char& c : s)
    if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
  return sName.size() > 40 ? s + "..." : s;
}

// Blocks announced as 12 and 30 give 42. An empty text is valid and gives 0. After a failure
// nTotal holds only the blocks before the bad one.
bool AnnouncedBytes(const ecXml& x, long long& nTotal, std::string& sBad) {
  nTotal = 0;
  if (x.IsEmpty()) return true;
  const std::string_view text(x.GetTextPtr(), static_cast<std::size_t>(x.GetTextSize()));
  const std::string_view sOpen = "<_BINARY_";
  // Closing tags begin with "</" and so never match.
  for (std::size_t p = text.find(sOpen); p != std::string_view::npos; p = text.find(sOpen, p + 1)) {
    const std::size_t iNameEnd = text.find('>', p);
    if (iNameEnd == std::string_view::npos) break;  // not an element: the reader never sees it
    const std::string_view sName = text.substr(p + 1, iNameEnd - p - 1);
    const std::size_t iClose = text.find('<', iNameEnd + 1);
    const std::string_view sValue = text.substr(
        iNameEnd + 1, (iClose == std::string_view::npos ? text.size() : iClose) - iNameEnd - 1);
    std::size_t i = 0, j = sValue.size();
    while (i < j && std::isspace(static_cast<unsigned char>(sValue[i]))) ++i;
    while (j > i && std::isspace(static_cast<unsigned char>(sValue[j - 1]))) --j;
    // A blank size is rejected here, since the digit loop would run zero times and let it pass as
    // 0.
    if (i == j) {
      sBad = Shown(sName);
      return false;
    }
    long long v = 0;
    for (std::size_t k = i; k < j; ++k) {
      const char ch = sValue[k];
      // The limit is tested before the multiplication: while v is at most (max - 9) / 10, v * 10
      // plus any digit still fits. A minus sign fails the digit test.
      if (ch < '0' || ch > '9' || v > (std::numeric_limits<long long>::max() - 9) / 10) {
        sBad = Shown(sName);
        return false;
      }
      v = v * 10 + (ch - '0');
    }
    // Written as a subtraction because nTotal + v could itself overflow; v is never negative here.
    if (nTotal > std::numeric_limits<long long>::max() - v) {
      sBad = Shown(sName);
      return false;
    }
    nTotal += v;
  }
  return true;
}

// Returns -1 when the size can't be determined. The stream is left at its first byte, which
// ReadCompact relies on when the kernels start reading their blocks.
long long FileSize(std::ifstream& is) {
  is.seekg(0, std::ios::end);
  const std::streamoff n = is.tellg();
  is.clear();
  is.seekg(0, std::ios::beg);
  return n < 0 ? -1 : static_cast<long long>(n);
}

// A missing name yields an empty string, so two kernels that both lack the name compare as equal.
// The reference points into v and is valid only as long as that element.
const std::string& NameAt(const std::vector<std::string>& v, std::size_t i) {
  static const std::string sNone;
  return i < v.size() ? v[i] : sNone;
}

}  // namespace

template <class T>
void ecERVM<T>::WriteCompact(const std::string& sBaseName) {
  static const std::string sPrefix = "[ecERVM<T>::WriteCompact] ";
  if (m_pParams == nullptr) throw ecError(sPrefix + "Technical error (m_pParams==NULL)");
  // Checked before the files are opened, because opening truncates them: a kernel without
  // parameters leaves an existing pair as it was.
  for (ecKernel<T>* pKernel : m_vpKernel)
    if (pKernel == nullptr || pKernel->GetpParams() == nullptr)
      throw ecError(sPrefix + "Technical error (kernel without parameters)");

  const std::string sBin = sBaseName + ".ervm";
  const std::string sHdr = sBaseName + ".ervm.hdr";
  std::ofstream bin(sBin, std::ios::binary | std::ios::trunc);
  if (!bin) throw ecError(sPrefix + "Unable to open file " + sBin);
  std::ofstream hdr(sHdr, std::ios::trunc);
  if (!hdr) throw ecError(sPrefix + "Unable to open file " + sHdr);

  // A model without a recording (read from a model file) names the file it
  // came from.
  const std::string sInput = m_pCnt != nullptr && m_pCnt->pFile != nullptr
                                 ? m_pCnt->pFile->GetInputFileName()
                                 : m_sModelFileBase;
  hdr << "<VEXA_ERVM_Header>\n"
      << "<InputData>\n"
      << "<sCntFileName>" << sInput << "</sCntFileName>\n";
  m_Segments.WriteXmlBasic(hdr);
  hdr << "</InputData>\n";
  if (!m_pParams->WriteXml(hdr)) throw ecError(sPrefix + "Error writing file " + sHdr);
  // ReadCompact needs both counts ahead of the kernel sections, to check the file and size its
  // loop.
  hdr << "<ERVM_Kernels>\n"
      << "<nKernel>" << m_vpKernel.size() << "</nKernel>"
      << "<nStage>" << m_nStage << "</nStage>\n";
  for (ecKernel<T>* pKernel : m_vpKernel) {
    hdr << "<ervm_kernel>\n";
    if (!pKernel->GetpParams()->WriteXml(hdr))
      throw ecError(sPrefix + "Error writing file " + sHdr);
    // Appends the kernel's blocks to bin and announces them in hdr. The reader depends on this
    // order, so both streams must be passed on from kernel to kernel without repositioning.
    pKernel->WriteCompact(bin, hdr);
    hdr << "</ervm_kernel>\n";
  }
  hdr << "</ERVM_Kernels>\n"
      << "</VEXA_ERVM_Header>\n";
  // Closing flushes what is still buffered, so a late write error shows only afterwards; the
  // stream tests must follow the close.
  hdr.close();
  bin.close();
  // A full disk must not pass for a written model.
  if (!hdr) throw ecError(sPrefix + "Error writing file " + sHdr);
  if (!bin) throw ecError(sPrefix + "Error writing file " + sBin);
}

// Until the InputData section is found, a failure leaves the model untouched. Later failures leave
// it partly replaced, with m_bInitialized and m_bEstimated false. Both stay false after a
// successful read too, so the estimation and significance methods refuse to run on the model as
// read.
template <class T>
void ecERVM<T>::ReadCompact(const std::string& sBaseName) {
  static const std::string sPrefix = "[ecERVM<T>::ReadCompact] ";
  const std::string sBin = sBaseName + ".ervm";
  const std::string sHdr = sBaseName + ".ervm.hdr";
  std::ifstream bin(sBin, std::ios::binary);
  if (!bin) throw ecError(sPrefix + "Unable to open file " + sBin);

  ecXml xml;
  xml.Read(sHdr);  // a failed load shows as a missing root element
  ecXml header = xml.Sub("VEXA_ERVM_Header");
  if (header.IsEmpty()) throw ecError(sPrefix + "VEXA_ERVM_Header section not found in " + sHdr);

  // Failures inside the sections keep their own text and learn the file.
  auto InFile = [&](const ecError& e) {
    return ecError(std::string(e.what()) + " (" + sHdr + ")");
  };

  ecXml input = header.Sub("InputData");
  if (input.IsEmpty()) throw ecError(sPrefix + "InputData section not found in " + sHdr);

  // Whatever the model held before is replaced by the file's content; it has
  // no recording or loaded data afterwards.
  m_bInitialized = false;
  m_bEstimated = false;
  ReleaseBuilt();
  m_pCnt = nullptr;
  m_vChannel.clear();
  m_ActualIntervals.Clear();
  m_nActualSamples = 0;
  m_nStage = 0;
  m_iStage = 0;
  // With m_pCnt null, a later WriteCompact puts this name into sCntFileName.
  m_sModelFileBase = sBaseName;

  try {
    m_Segments.ReadXmlBasic(input);
  } catch (const ecError& e) {
    throw InFile(e);
  }
  input.Free();

  if (m_pParams == nullptr) {
    // Ownership is taken only for an object created here; one set by the caller is not marked as
    // owned.
    m_pParams = new (std::nothrow) ecmlPar_Vtx_VolterraK();
    if (m_pParams == nullptr) throw ecError(sPrefix + "Out of memory (m_pParams)");
    m_bOwnParams = true;
  }
  bool bParams = false;
  try {
    // Fills the existing object in place, so parameters supplied by the caller are overwritten
    // with the file's.
    bParams = m_pParams->ReadXml(header, false);
  } catch (const ecError& e) {
    throw InFile(e);
  }
  if (!bParams) throw ecError(sPrefix + "ecmlPar_Vtx_VolterraK section not found in " + sHdr);

  ecXml kernels = header.Sub("ERVM_Kernels");
  if (kernels.IsEmpty()) throw ecError(sPrefix + "ERVM_Kernels section not found in " + sHdr);
  const int n = kernels.GetInt("nKernel");
  if (n < 1) throw ecError(sPrefix + "Invalid number of kernels in " + sHdr);
  const int nStage = kernels.GetInt("nStage");

  // Counts and sizes are checked against what follows before anything is
  // built: the kernel sections must be there, and the binary file must hold
  // exactly the blocks that the header announces.
  if (CountElements(kernels, "ervm_kernel") < static_cast<std::size_t>(n))
    throw ecError(sPrefix + "ervm_kernel section missing in " + sHdr);
  // The total covers the whole ERVM_Kernels section, including any kernel sections beyond nKernel.
  long long nAnnounced = 0;
  std::string sBad;
  if (!AnnouncedBytes(kernels, nAnnounced, sBad))
    throw ecError(sPrefix + "Invalid size of binary block " + sBad + " in " + sHdr);
  const long long nPresent = FileSize(bin);
  if (nPresent < 0) throw ecError(sPrefix + "Unable to read file " + sBin);
  // Equality is required in both directions: with 42 bytes announced, 40 means a truncated file
  // and 50 a file that doesn't belong to this header.
  if (nPresent != nAnnounced)
    throw ecError(sPrefix + "Binary file " + sBin + " holds " + std::to_string(nPresent) +
                  " bytes; its header " + sHdr + " announces " + std::to_string(nAnnounced));

  m_nStage = nStage;
  for (int i = 0; i < n; ++i) {
    // No index is passed: the loop counts on repeated calls moving on to the next section.
    ecXml section = kernels.Sub("ervm_kernel");
    if (section.IsEmpty()) throw ecError(sPrefix + "ervm_kernel section missing in " + sHdr);
    Par_Vtx_Kernel rec;
    bool bRecord = false;
    try {
      bRecord = rec.ReadXml(section, false);
    } catch (const ecError& e) {
      throw InFile(e);
    }
    if (!bRecord)
      throw ecError(sPrefix + "Kernel record missing in ervm_kernel section " +
                    std::to_string(i + 1) + " of " + sHdr);
    // The writer never stores such a kernel: nothing would read its blocks,
    // and every later kernel would read the wrong bytes.
    if (rec.nStage <= 0)
      throw ecError(sPrefix + "Kernel " + Shown(rec.sName) + " has stage " +
                    std::to_string(rec.nStage) + " in " + sHdr +
                    "; only kernels of stage 1 or higher can be read");
    // Order 1 needs one name and order 2 needs two, so a second-order record with a single name
    // stops here. Other orders are left to NewKernel.
    if (rec.nOrder >= 1 && rec.nOrder <= 2 &&
        rec.vsInputVariable.size() < static_cast<std::size_t>(rec.nOrder))
      throw ecError(sPrefix + "Kernel " + Shown(rec.sName) + " names too few input variables in " +
                    sHdr);
    // NewKernel's result is judged by the list: growth by exactly one shows that back() is the
    // kernel just built from this record.
    const std::size_t nBefore = m_vpKernel.size();
    try {
      NewKernel(rec);
    } catch (const ecError& e) {
      throw InFile(e);
    }
    if (m_vpKernel.size() != nBefore + 1)
      throw ecError(sPrefix + "Technical error (kernel not created)");
    try {
      // The read position carries over between kernels, so each must consume exactly its own
      // blocks or all following ones are shifted.
      m_vpKernel.back()->ReadCompact(bin, section);
    } catch (const ecError& e) {
      throw InFile(e);
    }
    section.Free();
  }
  bin.close();
}

// Returns silently when the models match and throws at the first difference. The same kernels in a
// different list order count as a mismatch.
template <class T>
void ecERVM<T>::CheckCompatibility(ecERVM<T>& other) {
  static const std::string sPrefix = "[ecERVM<T>::CheckCompatibility] ";
  // Fail always throws, and the code below depends on it: pointers are used right after their null
  // test without a return in between.
  auto Fail = [&](const char* s) { throw ecError(sPrefix + s); };
  // Compared exactly, without a tolerance.
  if (m_Segments.fSampRate != other.m_Segments.fSampRate) Fail("Incompatible sample rates");
  if (m_Segments.nChan != other.m_Segments.nChan) Fail("Incompatible numbers of channels");
  if (m_nStage != other.m_nStage) Fail("Incompatible numbers of stages");
  if (m_vpKernel.size() != other.m_vpKernel.size()) Fail("Incompatible numbers of kernels");
  for (std::size_t i = 0; i < m_vpKernel.size(); ++i) {
    ecKernel<T>* k1 = m_vpKernel[i];
    ecKernel<T>* k2 = other.m_vpKernel[i];
    const Par_Vtx_Kernel* r1 = k1 ? k1->GetpParams() : nullptr;
    const Par_Vtx_Kernel* r2 = k2 ? k2->GetpParams() : nullptr;
    if (r1 == nullptr || r2 == nullptr) Fail("Kernel parameters not available");
    // Both kernels need their parameterized average, so equal records alone are not enough.
    if (k1->m_pParamAvg == nullptr || k2->m_pParamAvg == nullptr)
      Fail("Kernel parameterized average uninitialized");
    if (r1->nOrder != r2->nOrder) Fail("Kernel order mismatch");
    if (r1->nStage != r2->nStage) Fail("Kernel stage mismatch");
    if (r1->sName != r2->sName) Fail("Kernel ID mismatch");
    // The actual class of the first kernel selects the comparison, not nOrder, and the second must
    // be castable to the same class.
    if (auto* p1 = dynamic_cast<ecKernel01<T>*>(k1)) {
      auto* p2 = dynamic_cast<ecKernel01<T>*>(k2);
      if (p2 == nullptr) Fail("Technical error (pKernel01_2==NULL)");
      if (NameAt(r1->vsInputVariable, 0) != NameAt(r2->vsInputVariable, 0))
        Fail("First-order kernel input variable mismatch");
      // Sample count and start latency must both agree, so that equal indices stand for the same
      // place on the latency axis.
      if (p1->m_BasisFunctions.GetTotalSamples() != p2->m_BasisFunctions.GetTotalSamples())
        Fail("First-order kernel latency samples mismatch");
      if (p1->m_BasisFunctions.GetStartLatency() != p2->m_BasisFunctions.GetStartLatency())
        Fail("First-order kernel start latency mismatch");
    } else {
      // Whatever is not an ecKernel01 has to be an ecKernel02; another kernel class would need its
      // own branch here.
      auto* q1 = dynamic_cast<ecKernel02<T>*>(k1);
      if (q1 == nullptr) Fail("Technical error (pKernel02_1==NULL)");
      auto* q2 = dynamic_cast<ecKernel02<T>*>(k2);
      if (q2 == nullptr) Fail("Technical error (pKernel02_2==NULL)");
      // The names are compared position by position: inputs A, B against B, A are a mismatch.
      if (NameAt(r1->vsInputVariable, 0) != NameAt(r2->vsInputVariable, 0))
        Fail("Second-order kernel first input variable mismatch");
      if (NameAt(r1->vsInputVariable, 1) != NameAt(r2->vsInputVariable, 1))
        Fail("Second-order kernel second input variable mismatch");
      if (q1->m_LambdaBasis.GetTotalSamples() != q2->m_LambdaBasis.GetTotalSamples())
        Fail("Second-order kernel latency samples mismatch");
      if (q1->m_LambdaBasis.GetStartLatency() != q2->m_LambdaBasis.GetStartLatency())
        Fail("Second-order kernel start latency mismatch");
    }
  }
}

// A further template method defined here and used elsewhere must be added to this list.
#define ERVM_MODEL_FILE(T)                                   \
  template void ecERVM<T>::WriteCompact(const std::string&); \
  template void ecERVM<T>::ReadCompact(const std::string&);  \
  template void ecERVM<T>::CheckCompatibility(ecERVM<T>&);
ERVM_MODEL_FILE(float)
ERVM_MODEL_FILE(double)

// The four exports of a sequence: the event-list text (read back by
// ReadEventList), the host event file, a script and scenario skeleton for
// the Presentation software and an SOA list for SuperLab.
//
// Every export places event i at the sum of the SOAs up to and including its
// own, accumulated in single precision, so the first event lies one SOA after
// time zero.
#include <cstdio>
#include <set>
#include <string>

#include "foundation/ecError.h"
#include "sequence/ecVtx_S3Gen.h"

namespace {

// A text file written with formatted output. Open failures and write errors
// (a full disk, say) are reported rather than leaving a silently short file.
class TextOut {
 public:
  TextOut(const std::string& sName, const std::string& sPrefix)
      : m_sName(sName), m_sPrefix(sPrefix) {
    m_pFile = std::fopen(sName.c_str(), "w");
    if (m_pFile == nullptr) throw ecError(sPrefix + "Failed to open output file " + sName);
  }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;
  ~TextOut() {
    if (m_pFile != nullptr) std::fclose(m_pFile);
  }
  std::FILE* f() const { return m_pFile; }
  void Close() {
    const bool bError = std::ferror(m_pFile) != 0;
    const bool bCloseFailed = std::fclose(m_pFile) != 0;
    m_pFile = nullptr;
    if (bError || bCloseFailed) throw ecError(m_sPrefix + "Failed to write output file " + m_sName);
  }

 private:
  std::FILE* m_pFile = nullptr;
  std::string m_sName;
  std::string m_sPrefix;
};

// The part of a path after its last folder separator; the whole path when it
// has none or only a leading one. Both separators count, so a base name
// given with either kind of path names the script file alone.
std::string AfterLastSeparator(const std::string& sPath) {
  const std::size_t i = sPath.find_last_of("\\/");
  if (i == std::string::npos || i == 0) return sPath;
  return sPath.substr(i + 1);
}

}  // namespace

void ecVtx_S3Gen::WriteEvents() {
  static const std::string sPrefix = "[ecVtx_S3Gen::WriteEvents] ";
  if (pPar == nullptr) throw ecError(sPrefix + "Technical error (pPar==NULL)");
  for (const Vtx_Event& e : vEvent) TypeName(e.iType, sPrefix);  // before anything is written

  const int nEvents = static_cast<int>(vEvent.size());
  TextOut out(pPar->sFileBase + ".EventList.txt", sPrefix);
  std::fprintf(out.f(),
               "Total number of events = %d, Total duration = %f s, Events per minute = %f\n",
               nEvents, static_cast<double>(fDuration),
               static_cast<double>(nEvents / (fDuration * 0.016666668f)));
  float fTime = 0;
  for (const Vtx_Event& e : vEvent) {
    fTime += e.fSOA;
    std::fprintf(out.f(), "%20s %16.5f %16.5f\n", TypeName(e.iType, sPrefix).c_str(),
                 static_cast<double>(e.fSOA), static_cast<double>(fTime));
  }
  out.Close();
}

void ecVtx_S3Gen::WriteVEXA_evt() {
  static const std::string sPrefix = "[ecVtx_S3Gen::WriteVEXA_evt] ";
  if (pPar == nullptr) throw ecError(sPrefix + "Technical error (pPar==NULL)");
  const float fRate = pPar->fSampleRate;
  if (!(fRate > 0))
    throw ecError(sPrefix + "Sample rate (fSampleRate) not set to a positive value");

  ecEventList list;
  list.SetSamplingRate(fRate);
  float fTime = 0;
  for (const Vtx_Event& ev : vEvent) {
    fTime += ev.fSOA;
    int iSample = 0;
    if (!ToSample(static_cast<double>(fTime) * fRate + 0.5, iSample))
      throw ecError(sPrefix + "Event time " + std::to_string(fTime) +
                    " s lies outside the sample range at " + std::to_string(fRate) + " Hz");
    ecEvent e(TypeName(ev.iType, sPrefix), iSample, iSample);
    e.SetType(6);
    e.SetCode(16);
    e.SetMask(0xFFFF);
    list.AppendOneEvent(e);
  }
  const std::string sPath = pPar->sFileBase + ".evt";
  if (!list.Write(sPath)) throw ecError(sPrefix + "Failed to write VEXA events to " + sPath);
}

void ecVtx_S3Gen::WritePresentationPCL() {
  static const std::string sPrefix = "[ecVtx_S3Gen::WritePresentation] ";
  if (pPar == nullptr) throw ecError(sPrefix + "Technical error (pPar==NULL)");
  const Par_Vtx_S3Gen& par = *pPar;

  // Onsets in whole milliseconds, checked before the script is opened.
  std::vector<int> vOnset;
  vOnset.reserve(vEvent.size());
  float fTime = 0;
  for (const Vtx_Event& e : vEvent) {
    TypeName(e.iType, sPrefix);
    fTime += e.fSOA;
    int iMs = 0;
    if (!ToSample(static_cast<double>(fTime) * 1000 + 0.0005, iMs))
      throw ecError(sPrefix + "Event time " + std::to_string(fTime) +
                    " s is out of range in milliseconds");
    vOnset.push_back(iMs);
  }

  const int nEvents = static_cast<int>(vEvent.size());
  const std::string sScript = par.sFileBase + ".EventList.pcl";
  {
    TextOut out(sScript, sPrefix);
    std::fprintf(out.f(),
                 "#Total number of events = %d, Total duration = %f s, Events per minute = %f\n\n",
                 nEvents, static_cast<double>(fDuration),
                 static_cast<double>(nEvents / (fDuration * 0.016666668f)));
    for (std::size_t i = 0; i < vEvent.size(); ++i) {
      std::fprintf(out.f(), "loop until clock.time() >= %i begin end;\n", vOnset[i]);
      std::fprintf(out.f(), "%s.present();\n\n", TypeName(vEvent[i].iType, sPrefix).c_str());
    }
    out.Close();
  }

  TextOut out(par.sFileBase + ".sce", sPrefix);
  std::fprintf(out.f(), "pcl_file = \"%s\";\n\n", AfterLastSeparator(sScript).c_str());
  std::fprintf(out.f(), "#Edit these values as needed\n");
  std::fprintf(out.f(), "scenario = \"scenario name\";\n");
  std::fprintf(out.f(), "no_logfile = true;\n");
  std::fprintf(out.f(), "default_picture_duration = 100;\n\nbegin;\n\n");
  std::fprintf(out.f(), "#define trial parameters below\n");
  // One block per event-type record, named by its trial, so that every trial
  // the script can present is declared; a trial shared by several types is
  // declared once.
  std::set<std::string> declared;
  for (const Par_Vtx_EventType& t : par.vEventType) {
    if (!declared.insert(t.sTrial).second) continue;
    std::fprintf(out.f(), "trial{\n");
    std::fprintf(out.f(), "#TODO\n");
    std::fprintf(out.f(), "}%s;\n\n", t.sTrial.c_str());
  }
  out.Close();
}

void ecVtx_S3Gen::WriteSuperLabCSV() {
  static const std::string sPrefix = "[ecVtx_S3Gen::WriteSuperLabCSV] ";
  if (pPar == nullptr) throw ecError(sPrefix + "Technical error (pPar==NULL)");
  const float fOffset = pPar->fSOAOffset;

  std::vector<int> vMs;
  vMs.reserve(vEvent.size());
  for (const Vtx_Event& e : vEvent) {
    int iMs = 0;
    if (!ToSample((static_cast<double>(e.fSOA) - fOffset) * 1000 + 0.5, iMs))
      throw ecError(sPrefix + "SOA " + std::to_string(e.fSOA) +
                    " s is out of range in milliseconds");
    vMs.push_back(iMs);
  }

  const std::string sFile = pPar->sFileBase + ".CSV.txt";
  TextOut out(sFile, sPrefix);
  bool bNegative = false;
  for (std::size_t k = 0; k < vMs.size(); ++k) {
    if (k > 0 && k % 10 == 0) std::fprintf(out.f(), "\n");
    std::fprintf(out.f(), "%d,", vMs[k]);
    if (vMs[k] < 0) bNegative = true;
  }
  out.Close();
  if (bNegative) throw ecError(sPrefix + "Negative SOA after offset correction in " + sFile);
}

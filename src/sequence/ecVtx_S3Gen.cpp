// Sequence generation, conversion to a host event list, and reading a
// sequence back from its event-list text.
#include "sequence/ecVtx_S3Gen.h"

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/ecError.h"

namespace {

// The first index j in [0, n) with cum(j) >= u, or -1.
template <class Cum>
int FirstReaching(int n, double u, Cum cum) {
  // With cumulative values 0.25, 0.75, 1 a draw of 0.5 gives index 1 and a draw of exactly 0.25
  // gives 0. The result is -1 when no value reaches u, also for n = 0, and callers must test for
  // it before using it as an event type.
  for (int j = 0; j < n; ++j)
    if (static_cast<double>(cum(j)) >= u) return j;
  return -1;
}

// An empty line counts as blank, and so does a lone carriage return, which stays in the line
// because ReadEventList opens the file in binary mode.
bool IsBlank(const std::string& s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// Reads the next number of a line the way a "%f" conversion does (leading
// blanks skipped, then the longest number). False when there is none.
bool ReadNumber(const std::string& sLine, std::size_t& iPos, float& f) {
  // iPos moves past the number only on success, so successive calls walk along the line. strtof
  // also accepts "inf" and "nan", which is why ReadEventList tests the SOA for finiteness itself.
  const char* begin = sLine.c_str() + iPos;
  char* end = nullptr;
  const float v = std::strtof(begin, &end);
  if (end == begin) return false;
  iPos += static_cast<std::size_t>(end - begin);
  f = v;
  return true;
}

// Parses "name number number" at the start of a line; the name is any run of
// non-blank characters.
bool ParseEventLine(const std::string& sLine, std::string& sName, float& fFirst, float& fSecond) {
  // For "  tone 0.5 1.5" the name is "tone" and the numbers are 0.5 and 1.5; text after the second
  // number is ignored. A name containing a blank is cut there, and its next word is then read as
  // the first number.
  std::size_t i = 0;
  while (i < sLine.size() && std::isspace(static_cast<unsigned char>(sLine[i]))) ++i;
  const std::size_t iNameBegin = i;
  while (i < sLine.size() && !std::isspace(static_cast<unsigned char>(sLine[i]))) ++i;
  if (i == iNameBegin) return false;
  sName = sLine.substr(iNameBegin, i - iNameBegin);
  return ReadNumber(sLine, i, fFirst) && ReadNumber(sLine, i, fSecond);
}

}  // namespace

// The limits lie one beyond the int range because the fraction is dropped: INT_MAX + 0.5 still
// converts to INT_MAX. NaN fails both comparisons, so the negated test rejects it as well.
bool ecVtx_S3Gen::ToSample(double dValue, int& iSample) {
  if (!(dValue > static_cast<double>(INT_MIN) - 1.0 && dValue < static_cast<double>(INT_MAX) + 1.0))
    return false;
  iSample = static_cast<int>(dValue);
  return true;
}

// The reference points into the parameter record, so it holds only while pPar's event-type list is
// unchanged.
const std::string& ecVtx_S3Gen::TypeName(int iType, const std::string& sPrefix) const {
  if (pPar == nullptr) throw ecError(sPrefix + "Technical error (pPar==NULL)");
  if (iType < 0 || iType >= static_cast<int>(pPar->vEventType.size()))
    throw ecError(sPrefix + "Technical error (event type " + std::to_string(iType) +
                  " has no event-type record)");
  return pPar->vEventType[static_cast<std::size_t>(iType)].sName;
}

// Walks the chain: a uniform draw against pfInitialCum picks the first type, then each type is
// picked from the one before it, and GenerateSOA follows each pick. All draws come from Random, so
// an added, dropped or reordered draw changes the rest of the sequence for a given seed.
void ecVtx_S3Gen::GenerateEvents() {
  static const std::string sPrefix = "[ecVtx_S3Gen::GenerateEvents] ";
  if (pPar == nullptr) throw ecError(sPrefix + "Technical error (pPar==NULL)");
  const Par_Vtx_S3Gen& par = *pPar;

  // Cleared ahead of the checks below, so when one of them throws the old sequence is already
  // gone.
  vEvent.clear();
  // Seeding on each call makes the result depend on the parameters, not on draws made earlier.
  Random.Initialize(static_cast<std::uint32_t>(par.nSeed));
  const int n = static_cast<int>(par.vEventType.size());
  fDuration = 0;

  // The chain is read for the n event types only; it must cover them.
  if (par.pfInitialCum.size() < static_cast<std::size_t>(n))
    throw ecError(sPrefix +
                  "Technical error (pfInitialCum holds fewer values than there are event types)");
  if (par.p2fTransitionCum.size() < static_cast<std::size_t>(n))
    throw ecError(sPrefix +
                  "Technical error (p2fTransitionCum holds fewer rows than there are event types)");
  for (int k = 0; k < n; ++k)
    if (par.p2fTransitionCum[static_cast<std::size_t>(k)].size() < static_cast<std::size_t>(n))
      throw ecError(sPrefix + "Technical error (p2fTransitionCum row " + std::to_string(k) +
                    " holds fewer values than there are event types)");
  if (!par.bUseDuration && par.nMaxEvents > kMaxSequenceEvents)
    throw ecError(sPrefix + "nMaxEvents (" + std::to_string(par.nMaxEvents) +
                  ") exceeds the largest sequence of " + std::to_string(kMaxSequenceEvents) +
                  " events");

  double u = Random.Uniform();
  int j = FirstReaching(n, u, [&](int k) { return par.pfInitialCum[static_cast<std::size_t>(k)]; });
  if (j < 0) throw ecError(sPrefix + "Technical error generating initial state.");
  vEvent.emplace_back(j, GenerateSOA(j));
  fDuration += vEvent.back().fSOA;

  for (;;) {
    // Tested before the append, so a sequence of exactly kMaxSequenceEvents events is still
    // allowed if its stop condition is met.
    if (static_cast<int>(vEvent.size()) >= kMaxSequenceEvents)
      throw ecError(sPrefix + "The sequence reached " + std::to_string(kMaxSequenceEvents) +
                    " events before its stop condition (fMaxDuration " +
                    std::to_string(par.fMaxDuration) + " s) was met; check the SOA distributions");
    u = Random.Uniform();
    const int c = vEvent.back().iType;
    // The column is the current type and the row the next one, so each column must be cumulative
    // downwards. If the current type is 1 and column 1 holds 0.25 and 1, a draw of 0.5 selects
    // type 1 again.
    j = FirstReaching(n, u, [&](int k) {
      return par.p2fTransitionCum[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)];
    });
    if (j < 0) throw ecError(sPrefix + "Technical error generating transition state.");
    vEvent.emplace_back(j, GenerateSOA(j));
    fDuration += vEvent.back().fSOA;
    // The stop conditions are looked at only after a transition, so nMaxEvents = 1 still yields
    // two events, and a duration limit is reached or passed by the last SOA rather than cut to
    // fit.
    if (!par.bUseDuration && static_cast<int>(vEvent.size()) >= par.nMaxEvents) break;
    if (par.bUseDuration && fDuration >= par.fMaxDuration) break;
  }
}

// Finds the distribution by the name in the event type, then draws according to its sType. Each
// call other than for a "constant" type advances Random.
float ecVtx_S3Gen::GenerateSOA(int iType) {
  static const std::string sPrefix = "[ecVtx_S3Gen::GenerateSOA] ";
  if (pPar == nullptr) throw ecError(sPrefix + "Technical error (pPar==NULL)");
  const Par_Vtx_S3Gen& par = *pPar;
  if (iType < 0 || iType >= static_cast<int>(par.vEventType.size()))
    throw ecError(sPrefix + "Technical error (iType out of range)");

  const std::string& sDist = par.vEventType[static_cast<std::size_t>(iType)].sSOADist;
  const Par_Vtx_SOADist* pDist = nullptr;
  // The first record with a matching name wins; later duplicates are not looked at.
  for (const auto& d : par.vSOADist)
    if (d.sName == sDist) {
      pDist = &d;
      break;
    }
  if (pDist == nullptr) throw ecError(sPrefix + "Unable to identify distribution " + sDist);
  const Par_Vtx_SOADist& d = *pDist;

  double dSOA = 0;
  if (d.sType == "constant") {
    dSOA = d.fConstant;
  } else if (d.sType == "uniform") {
    dSOA = Random.Uniform(static_cast<double>(d.fMin), static_cast<double>(d.fMax));
  } else if (d.sType == "poisson") {
    dSOA = Random.Poisson(static_cast<double>(d.fLambda), static_cast<double>(d.fMin),
                          static_cast<double>(d.fMax));
  } else if (d.sType == "gaussian") {
    dSOA = Random.Gaussian(static_cast<double>(d.fMean), static_cast<double>(d.fSD),
                           static_cast<double>(d.fMin), static_cast<double>(d.fMax));
  } else if (d.sType == "uniform_log" || d.sType == "gaussian_log") {
    // The draw is made on the exponent and mapped back as c * b^x. For "uniform_log" with base 10
    // and scale 0.1, bounds of 0.1 and 10 become 0 and 2, and a drawn x of 1 gives an SOA of 1. A
    // negative scale works when the bounds are negative too, as x / c is then positive.
    const double b = d.fLogBase;
    const double c = d.fLogScale;
    const double lnb = std::log(b);
    // A base of 1 or below 0, a zero scale, or a bound of the wrong sign would
    // turn every draw into NaN or infinity.
    auto logb = [&](double x) { return std::log(x / c) / lnb; };
    const bool bGaussian = d.sType == "gaussian_log";
    // Mean and SD are tested for the gaussian form only, since the uniform form never reads them.
    const bool bValid =
        b > 0 && std::isfinite(lnb) && lnb != 0 && c != 0 && std::isfinite(c) &&
        std::isfinite(logb(d.fMin)) && std::isfinite(logb(d.fMax)) &&
        (!bGaussian || (std::isfinite(logb(d.fMean)) && std::isfinite(logb(d.fSD))));
    if (!bValid)
      throw ecError(sPrefix + "Invalid parameters of SOA distribution " + d.sName + " (" + d.sType +
                    "): base, scale and the bounds must give finite logarithms");
    const double x = bGaussian
                         ? Random.Gaussian(logb(d.fMean), logb(d.fSD), logb(d.fMin), logb(d.fMax))
                         : Random.Uniform(logb(d.fMin), logb(d.fMax));
    dSOA = c * std::pow(b, x);
  } else {
    throw ecError(sPrefix + "Unimplemented SOA distribution type " + d.sType);
  }

  // Converting a double beyond the float range is undefined; check first.
  if (!(std::fabs(dSOA) <= static_cast<double>(FLT_MAX)))
    throw ecError(sPrefix + "SOA distribution " + d.sName +
                  " gave a value that is not a finite float (" + std::to_string(dSOA) + ")");
  return static_cast<float>(dSOA);
}

// Each event is placed at t before its own SOA is added, so the last SOA affects only the returned
// time. The list is cleared first; a throw partway leaves it holding the events placed so far.
float ecVtx_S3Gen::Make_ecEventList(ecEventList* pEventList) {
  static const std::string sPrefix = "[ecVtx_S3Gen::Make_ecEventList] ";
  if (pEventList == nullptr) throw ecError(sPrefix + "Technical error (pEventList==NULL)");
  const float fRate = pEventList->GetSamplingRate();
  if (!(fRate > 0)) throw ecError(sPrefix + "Invalid sampling rate");

  pEventList->Clear();
  // One ecEvent serves the whole loop: type and mask are set once, name and samples anew for each
  // event.
  ecEvent e;
  e.SetType(6);
  e.SetMask(0xFFFF);

  float t = 5.0f;
  for (const Vtx_Event& ev : vEvent) {
    int iSample = 0;
    // Adding 0.5 before truncation rounds to the nearest sample: 5 s at 512 Hz gives 2560.5 and so
    // sample 2560. The product is formed in double to keep precision at large sample numbers.
    if (!ToSample(static_cast<double>(t) * fRate + 0.5, iSample))
      throw ecError(sPrefix + "Event time " + std::to_string(t) +
                    " s lies outside the sample range at " + std::to_string(fRate) + " Hz");
    e.SetEventName(ev.sName);
    e.SetSamples(iSample, iSample);
    pEventList->AppendOneEvent(e);
    t += ev.fSOA;
  }
  return t;
}

// Reads the file twice: the first pass counts event lines, the second parses them. A malformed
// line found in the second pass throws with vEvent holding only the events before it.
void ecVtx_S3Gen::ReadEventList(const std::string& sFile) {
  static const std::string sPrefix = "[ecVtx_S3Gen::ReadEventList] ";
  std::error_code ec;
  std::ifstream in;
  // On some platforms a directory can be opened as a stream, so it is ruled out first; it then
  // ends in the same error as a file that cannot be opened. The error_code overload keeps the
  // query itself from throwing.
  if (!std::filesystem::is_directory(sFile, ec)) in.open(sFile, std::ios::in | std::ios::binary);
  if (!in.is_open()) throw ecError(sPrefix + "Failed to open output file " + sFile);

  // Count the event lines first: a file without any leaves the sequence as it
  // was. Lines holding only blanks (a trailing empty line left by an editor)
  // are not events.
  std::string sLine;
  long nEvents = 0;
  // The outer getline consumes the header, which is not counted as an event.
  if (std::getline(in, sLine))
    while (std::getline(in, sLine))
      if (!IsBlank(sLine)) ++nEvents;
  if (nEvents < 1) throw ecError(sPrefix + "No events (" + sFile + ")");

  // The first pass ended by failing at the end of the file. Without clear() the seek and all later
  // reads would fail too.
  in.clear();
  in.seekg(0);
  std::getline(in, sLine);  // header
  vEvent.clear();
  // Starts at 1 for the header and also counts blank lines, so the number in the message matches
  // the line in the file.
  long iLine = 1;
  while (std::getline(in, sLine)) {
    ++iLine;
    if (IsBlank(sLine)) continue;
    std::string sName;
    float fSOA = 0, fTime = 0;
    // A non-finite SOA could never be placed on a recording.
    if (!ParseEventLine(sLine, sName, fSOA, fTime) || !std::isfinite(fSOA))
      throw ecError(sPrefix + "Failed to read 3 fields (" + sFile + ", line " +
                    std::to_string(iLine) + ")");
    // The accumulated time must be present but is not kept; onsets are summed again from the SOAs
    // when needed.
    vEvent.emplace_back(0, fSOA, sName);
  }
}

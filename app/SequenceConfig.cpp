/*
 * Turns a TOML sequence file into a SequenceConfig whose par member holds the generator's
 * settings. LoadSequenceConfig() reads the text under a size limit, parses it, then takes
 * [sequence], the [[soa]] distributions and the [[event]] types in that order, since events refer
 * to distributions by name. Probabilities come last, in a second pass over the events, because a
 * row may name a type defined further down. Problems end the load through an exception or a Fail
 * call that names the key, so no half-filled configuration is returned. SetSequenceOutputFolder()
 * can be called again later to redirect the output, as long as sName is already set.
 */
#include "SequenceConfig.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "Config.h"
#include "ConfigReader.h"
#include "foundation/ecError.h"
#include "sequence/ecVtx_S3Gen.h"

namespace fs = std::filesystem;
using ConfigReader::Between;
using ConfigReader::Num;
using ConfigReader::QuotedList;
using ConfigReader::Table;

namespace {

constexpr std::uintmax_t kMaxConfigBytes = 1u << 20;  // a sequence file is a few kilobytes
constexpr double kMaxSOA = 3600;                      // s; bound of every time of a distribution
constexpr double kMaxDuration = 7 * 24 * 3600;        // s; a week of stimulation
constexpr double kMaxSampleRate = 1e6;                // Hz
// The transition table has one float for each pair of types, so its size grows with the square of
// this limit: 1000 types make 1,000,000 entries.
constexpr int kMaxEventTypes = 1000;
constexpr int kMaxNameLength = 64;
// Probabilities of one row may miss 1 by this much (decimal fractions such as
// 0.1 + 0.2 + 0.7 are not exact in binary).
constexpr double kSumTolerance = 1e-6;

std::string ReadText(const std::string& sPath) {
  std::error_code ec;
  const fs::path p(sPath);
  if (!fs::exists(p, ec)) throw ecError(sPath + ": no such configuration file");
  if (fs::is_directory(p, ec)) throw ecError(sPath + ": is a folder, not a configuration file");
  // The size is checked before anything is read, so a large file given by mistake is refused
  // without being loaded into memory.
  const std::uintmax_t n = fs::file_size(p, ec);
  if (ec) throw ecError(sPath + ": cannot read the configuration file (" + ec.message() + ")");
  if (n > kMaxConfigBytes)
    throw ecError(sPath + ": not a sequence configuration (larger than " +
                  std::to_string(kMaxConfigBytes >> 20) + " MiB)");
  std::ifstream in(p, std::ios::binary);
  if (!in) throw ecError(sPath + ": cannot open the configuration file");
  std::ostringstream os;
  // An empty file gives an empty string, not an error: inserting no characters sets failbit on os,
  // while the test below looks only at in.
  os << in.rdbuf();
  if (in.bad()) throw ecError(sPath + ": cannot read the configuration file");
  return os.str();
}

// Event-type and trial names appear as words of the event list (read back
// word by word) and as identifiers of the presentation script: a letter or
// '_' first, then letters, digits and '_'.
bool IsIdentifier(const std::string& s) {
  if (s.empty() || s.size() > static_cast<std::size_t>(kMaxNameLength)) return false;
  // Explicit ranges rather than std::isalpha, whose answer depends on the locale and which is
  // undefined for negative char values. Bytes of UTF-8 letters outside ASCII are therefore
  // refused.
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(s[0])) return false;
  for (char c : s)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// An empty sDefault makes the key required; otherwise the default stands in for a missing key and
// passes through the same check.
std::string IdentifierName(const Table& t, std::string_view sKey, const std::string& sDefault) {
  const std::string s = sDefault.empty() ? t.RequiredString(sKey) : t.String(sKey, sDefault);
  if (!IsIdentifier(s))
    t.Fail(
        sKey,
        "\"" + s + "\" is not a valid name: use up to " + std::to_string(kMaxNameLength) +
            " letters, digits and '_', beginning with a letter or '_' (the name is a word of the "
            "event list and a name in the presentation script)");
  return s;
}

// The keys each kind of SOA distribution takes, all required.
const std::map<std::string, std::vector<std::string>>& DistributionKeys() {
  static const std::map<std::string, std::vector<std::string>> m = {
      {"constant", {"value"}},
      {"uniform", {"min", "max"}},
      {"poisson", {"lambda", "min", "max"}},
      {"gaussian", {"mean", "sd", "min", "max"}},
      {"uniform_log", {"base", "scale", "min", "max"}},
      {"gaussian_log", {"base", "scale", "mean", "sd", "min", "max"}},
  };
  return m;
}

// Reads one [[soa]] table. Only the fields its type uses are set; the others keep the defaults of
// Par_Vtx_SOADist. A new type needs an entry in vsTypes, in DistributionKeys() and in the key list
// LoadSequenceConfig() passes for "soa", besides its branch here.
Par_Vtx_SOADist ReadDistribution(const Table& t) {
  Par_Vtx_SOADist d;
  d.sName = t.RequiredString("name");
  const std::vector<std::string> vsTypes = {"constant", "uniform",     "poisson",
                                            "gaussian", "uniform_log", "gaussian_log"};
  // Tested before Choice(), whose default here is an empty string, so that a missing type is
  // reported as missing rather than as a wrong choice.
  if (!t.Has("type")) t.FailMissing("type");
  d.sType = t.Choice("type", "", vsTypes);
  // A type listed in vsTypes but absent from the map would make at() throw std::out_of_range
  // instead of giving a configuration error. The reference stays valid because the map is static.
  const std::vector<std::string>& vsKeys = DistributionKeys().at(d.sType);
  // Keys of other kinds are refused rather than silently ignored.
  for (const auto& [sType, vs] : DistributionKeys())
    for (const std::string& k : vs)
      if (t.Has(k) && std::find(vsKeys.begin(), vsKeys.end(), k) == vsKeys.end())
        t.Fail(k, "not used by a distribution of type \"" + d.sType + "\" (it takes " +
                      QuotedList(vsKeys) + ")");

  // Values are narrowed to float here, and the comparisons below work on the narrowed values. A
  // min of 1 and a max of 1.00000001 both become 1.0f and are refused as equal.
  auto get = [&](const char* sKey, const ConfigReader::Range& r) {
    return static_cast<float>(t.RequiredNumber(sKey, r));
  };
  const auto kTime = Between(0, kMaxSOA);
  const auto kPositiveTime = ConfigReader::Range{0, kMaxSOA, true, false};
  if (d.sType == "constant") {
    d.fConstant = get("value", kPositiveTime);
    return d;
  }
  if (d.sType == "uniform_log" || d.sType == "gaussian_log") {
    d.fLogBase = get("base", ConfigReader::Range{0, 1e6, true, false});
    if (d.fLogBase == 1.0f) t.Fail("base", "must not be 1 (logarithms to the base 1 do not exist)");
    d.fLogScale = get("scale", kPositiveTime);
  }
  const bool bLog = d.sType == "uniform_log" || d.sType == "gaussian_log";
  // The logarithmic kinds need a min above 0, since 0 has no logarithm. The others may start at 0.
  d.fMin = get("min", bLog ? kPositiveTime : kTime);
  d.fMax = get("max", kTime);
  if (!(d.fMax > d.fMin)) t.Fail("max", "must be greater than min (" + Num(d.fMin) + ")");
  if (d.sType == "poisson") {
    // Example for the test below: min 1.2 and max 1.8 give ceil 2 > floor 1 and are refused; min
    // 1.2 and max 2.5 give 2 and 2, so the single value 2 is left and they pass.
    d.fLambda = get("lambda", ConfigReader::Range{0, kMaxSOA, true, false});
    // The draws are whole numbers of seconds.
    if (std::ceil(d.fMin) > std::floor(d.fMax))
      t.Fail("max", "no whole number of seconds lies between min (" + Num(d.fMin) + ") and max (" +
                        Num(d.fMax) + "): a poisson distribution gives whole seconds");
  } else if (d.sType == "gaussian") {
    d.fMean = get("mean", Between(-kMaxSOA, kMaxSOA));
    d.fSD = get("sd", ConfigReader::Range{0, kMaxSOA, true, false});
  } else if (d.sType == "gaussian_log") {
    d.fMean = get("mean", kPositiveTime);
    d.fSD = get("sd", kPositiveTime);
    // With sd equal to scale the quotient is 1, and its logarithm is 0 in every base.
    if (d.fSD == d.fLogScale)
      t.Fail("sd",
             "must differ from scale: on the log scale the spread is log(sd / scale), which would "
             "be 0");
  }
  return d;
}

// One row of probabilities: checked to sum to 1, turned cumulative.
void CheckSum(const Table& t, std::string_view sKey, const std::string& sRow, double dSum) {
  // Three entries of 0.3333 sum to 0.9999 and are refused, being off by 1e-4; three of 0.3333333
  // are off by only 1e-7 and pass.
  if (std::fabs(dSum - 1.0) > kSumTolerance)
    t.Fail(sKey, sRow + " sum to " + Num(dSum) + ", not 1");
}

}  // namespace

// Running sums, with every entry from the last positive probability on set to exactly 1. So {0.5,
// 0.5, 0} becomes {0.5, 1, 1}, and {0.3333333, 0.3333333, 0.3333333} ends at 1 rather than at
// 0.9999999. Types of probability 0 at the end add no width of their own. The sum is not checked
// here; callers do that.
std::vector<float> CumulativeProbabilities(const std::vector<double>& vdP) {
  std::vector<float> v(vdP.size(), 0.0f);
  // The size serves as the mark for "no positive entry": an all-zero or empty row is then returned
  // without forcing anything to 1.
  std::size_t iLast = vdP.size();
  double dSum = 0;
  for (std::size_t j = 0; j < vdP.size(); ++j) {
    dSum += vdP[j];
    v[j] = static_cast<float>(dSum);
    if (vdP[j] > 0) iLast = j;
  }
  if (iLast < vdP.size())
    for (std::size_t j = iLast; j < vdP.size(); ++j) v[j] = 1.0f;
  return v;
}

// Uses cfg.sName, which must be set first. Trailing slashes are dropped so that the file base gets
// exactly one: "out//" with the name "a" gives "out/a". The root "/" is kept and gives "/a", and
// an empty folder gives "./a".
void SetSequenceOutputFolder(SequenceConfig& cfg, const std::string& sFolder) {
  std::string s = sFolder.empty() ? "." : sFolder;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  cfg.sOutDir = s;
  cfg.par.sFileBase = (s == "/" ? s : s + "/") + cfg.sName;
}

SequenceConfig LoadSequenceConfig(const std::string& sPath) {
  const std::string sText = ReadText(sPath);
  const ConfigReader::Source src{sPath};
  const toml::table doc = ConfigReader::Parse(sText, src);
  const Table root(src, doc, "", {"sequence", "soa", "event"});
  SequenceConfig cfg;
  cfg.sConfigFile = sPath;
  Par_Vtx_S3Gen& par = cfg.par;

  // [sequence]: length, seed, exports, output.
  const auto seq = root.SubTable(
      "sequence", {"name", "folder", "seed", "events", "duration", "sample_rate", "soa_offset"});
  if (!seq)
    src.Fail(0, "sequence",
             "missing (required): the [sequence] table with the length and sample rate");
  const fs::path dir = fs::path(sPath).parent_path();
  const bool bDefaultName = !seq->Has("name");
  cfg.sName = seq->String("name", fs::path(sPath).stem().string());
  // The default taken from the file's stem goes through the same check as a given name; only the
  // place the error points to differs, as there is no key to blame in the first case.
  if (!IsSafeFileNamePart(cfg.sName)) {
    if (bDefaultName)
      src.Fail(0, "sequence.name",
               "missing, and the file's own name \"" + cfg.sName + "\" cannot serve as the name");
    seq->Fail(
        "name",
        "\"" + cfg.sName +
            "\" cannot be used: it begins the name of every output file, so it must not contain "
            "'/', '\\', \"..\" or control characters, nor be \".\"");
  }
  fs::path folder(seq->String("folder", "."));
  // An explicit empty value is refused because, joined to dir, it would quietly mean the
  // configuration file's own folder.
  if (seq->Has("folder") && folder.empty()) seq->Fail("folder", "must not be empty");
  // Relative folders count from the configuration file, not from the working directory. For
  // "/x/cfg/s.toml", "../out" becomes "/x/out". The default "." normalizes to "/x/cfg/", whose
  // trailing slash SetSequenceOutputFolder() removes.
  if (folder.is_relative() && !dir.empty()) folder = dir / folder;
  SetSequenceOutputFolder(cfg, folder.lexically_normal().string());

  par.nSeed = seq->Integer("seed", 0, 0, 2147483647);
  const bool bEvents = seq->Has("events");
  const bool bDuration = seq->Has("duration");
  // Equal flags mean both keys or neither; exactly one of them must be given.
  if (bEvents == bDuration)
    seq->Fail(
        bEvents ? "duration" : "events",
        bEvents ? "give either events or duration, not both"
                : "missing: give the length as events (a number of events) or duration (seconds)");
  if (bEvents) {
    // The generator always makes at least two events.
    par.nMaxEvents = seq->Integer("events", 0, 2, ecVtx_S3Gen::kMaxSequenceEvents);
    par.bUseDuration = false;
  } else {
    par.fMaxDuration = static_cast<float>(
        seq->RequiredNumber("duration", ConfigReader::Range{0, kMaxDuration, true, false}));
    par.bUseDuration = true;
  }
  par.fSampleRate = static_cast<float>(
      seq->RequiredNumber("sample_rate", ConfigReader::Range{0, kMaxSampleRate, true, false}));
  par.fSOAOffset = static_cast<float>(seq->Number("soa_offset", 0, Between(-kMaxSOA, kMaxSOA)));

  // [[soa]]: the distributions, by name.
  const std::vector<Table> vSoa = root.TableArray(
      "soa", {"name", "type", "value", "min", "max", "lambda", "mean", "sd", "base", "scale"});
  if (vSoa.empty()) src.Fail(0, "soa", "missing (required): at least one [[soa]] distribution");
  // Maps each distribution name to the path of its table, both to name the earlier table when a
  // name is repeated and to check the soa references of the events below.
  std::map<std::string, std::string> mSoaAt;
  for (const Table& t : vSoa) {
    Par_Vtx_SOADist d = ReadDistribution(t);
    auto [it, bNew] = mSoaAt.emplace(d.sName, t.Path());
    if (!bNew) t.Fail("name", "\"" + d.sName + "\" is already the name of " + it->second);
    par.vSOADist.push_back(std::move(d));
  }

  // [[event]]: the types, in the order of the chain's states.
  const std::vector<Table> vEvent =
      root.TableArray("event", {"name", "trial", "soa", "initial", "next"});
  if (vEvent.empty()) src.Fail(0, "event", "missing (required): at least one [[event]] type");
  // The index kMaxEventTypes is the first table beyond the limit, and it exists because the size
  // is greater.
  if (vEvent.size() > static_cast<std::size_t>(kMaxEventTypes))
    src.Fail(vEvent[kMaxEventTypes].Line(), "event",
             "more than " + std::to_string(kMaxEventTypes) + " event types");
  std::vector<std::string> vsNames;
  std::map<std::string, std::string> mEventAt;
  for (const Table& t : vEvent) {
    Par_Vtx_EventType e;
    e.sName = IdentifierName(t, "name", "");
    auto [it, bNew] = mEventAt.emplace(e.sName, t.Path());
    if (!bNew) t.Fail("name", "\"" + e.sName + "\" is already the name of " + it->second);
    // Unlike event names, trial names may repeat: several event types can share one trial. Without
    // the key, the trial is named after the event.
    e.sTrial = IdentifierName(t, "trial", e.sName);
    e.sSOADist = t.RequiredString("soa");
    if (!mSoaAt.count(e.sSOADist)) {
      std::vector<std::string> vsKnown;
      for (const auto& [s, at] : mSoaAt) vsKnown.push_back(s);
      std::string sProblem = "no [[soa]] distribution is named \"" + e.sSOADist + "\"";
      const std::string sGuess = ConfigReader::Closest(e.sSOADist, vsKnown);
      sProblem += sGuess.empty() ? " (defined: " + QuotedList(vsKnown) + ")"
                                 : " (did you mean \"" + sGuess + "\"?)";
      t.Fail("soa", sProblem);
    }
    vsNames.push_back(e.sName);
    par.vEventType.push_back(std::move(e));
  }
  // The trials of the scenario, each once, in the order of the event types.
  std::set<std::string> trials;
  // insert() reports true only for a name not seen before: event types with trials x, y, x give
  // the list x, y.
  for (const Par_Vtx_EventType& e : par.vEventType)
    if (trials.insert(e.sTrial).second) par.vTrial.push_back(Par_Vtx_Trial{e.sTrial});

  // Probabilities: the first event's type, and the next type after each type.
  const std::size_t n = vEvent.size();
  std::vector<double> vdInitial(n, 0.0);
  double dInitialSum = 0;
  par.p2fTransitionCum.assign(n, std::vector<float>(n, 0.0f));
  for (std::size_t c = 0; c < n; ++c) {
    const Table& t = vEvent[c];
    vdInitial[c] = t.Number("initial", 0.0, Between(0, 1));
    dInitialSum += vdInitial[c];
    // The permitted keys are the event names, so vsNames has to be complete before this loop
    // starts.
    const auto next = t.SubTable("next", vsNames);
    if (!next)
      t.Fail("next", "missing (required): the probabilities of the event types that follow \"" +
                         vsNames[c] + "\", for example next = { " + vsNames[0] + " = 1.0 }");
    std::vector<double> vdRow(n, 0.0);
    double dSum = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // A type left out of next counts as probability 0, so rows need to list only the successors
      // that can occur.
      vdRow[j] = next->Number(vsNames[j], 0.0, Between(0, 1));
      dSum += vdRow[j];
    }
    CheckSum(t, "next", "the probabilities of the event types that follow \"" + vsNames[c] + "\"",
             dSum);
    const std::vector<float> vfCum = CumulativeProbabilities(vdRow);
    // The first index is the next type and the second the current one, so each column is
    // cumulative. If type 0 has the probabilities {0.25, 0.75}, then [0][0] is 0.25 and [1][0] is
    // 1.
    for (std::size_t j = 0; j < n; ++j) par.p2fTransitionCum[j][c] = vfCum[j];
  }
  // initial defaults to 0, so even a file with a single event type must state initial = 1. If no
  // table gives the key, the error is placed at the first event.
  if (std::fabs(dInitialSum - 1.0) > kSumTolerance) {
    // Name the row by the first table that gives a value (the key is spread
    // over the event tables).
    std::size_t iAt = 0;
    for (std::size_t c = 0; c < n; ++c)
      if (vEvent[c].Has("initial")) {
        iAt = c;
        break;
      }
    CheckSum(vEvent[iAt], "initial", "the initial probabilities (initial of every [[event]])",
             dInitialSum);
  }
  par.pfInitialCum = CumulativeProbabilities(vdInitial);
  return cfg;
}

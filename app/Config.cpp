/*
 * Turns the text of a configuration into an AnalysisConfig, and later holds that configuration
 * against an opened recording. LoadAnalysisConfig parses the text once and hands the same root
 * table and the same cfg to one reader per section; the first problem throws, so a cfg that is
 * returned has passed every reader. The input and basis readers register their names in a
 * NameIndex each, and the kernel reader looks names up there, so it has to run after them. Beside
 * the values, the readers store key positions in vectors that run parallel to the parameter lists,
 * and CheckAgainstRecording uses these to name a line long after the parsed document is gone.
 */
#include "Config.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "ConfigReader.h"
#include "foundation/ecError.h"
#include "writers/ecAvgWriter.h"

namespace fs = std::filesystem;
using ConfigReader::AtLeast;
using ConfigReader::Between;
using ConfigReader::QuotedList;
using ConfigReader::Range;
using ConfigReader::Table;

namespace {

// A configuration is a few kilobytes; refusing anything far larger keeps a
// wrong argument (a recording given as the configuration) from being read whole.
constexpr std::uintmax_t kMaxConfigBytes = 1u << 20;

constexpr double kMaxSeconds = 3600;  // bound of every time in the file
// Also the upper bound of degree0, not just of the number of functions.
constexpr int kMaxFunctions = 1000;
constexpr int kMaxStage = 100;
constexpr int kMaxReplications = 100000;
constexpr int kMaxMB = 65536;

// Returns the whole file as one string. The file system calls take an error_code, so a failure
// comes out as an ecError naming the path instead of a filesystem_error. The size is tested before
// the file is opened, so an oversized file is refused without reading any of it.
std::string ReadConfigText(const std::string& sPath) {
  std::error_code ec;
  const fs::path p(sPath);
  if (!fs::exists(p, ec)) throw ecError(sPath + ": no such configuration file");
  if (fs::is_directory(p, ec)) throw ecError(sPath + ": is a folder, not a configuration file");
  const std::uintmax_t n = fs::file_size(p, ec);
  if (ec) throw ecError(sPath + ": cannot read the configuration file (" + ec.message() + ")");
  // The limit itself still passes: 1048576 bytes are accepted, 1048577 are not. The message shifts
  // the limit by 20 bits, which gives 1 MiB.
  if (n > kMaxConfigBytes)
    throw ecError(sPath + ": not a configuration file (larger than " +
                  std::to_string(kMaxConfigBytes >> 20) + " MiB)");
  // Binary mode hands the bytes to the parser unchanged, with no translation of line ends. An
  // empty file gives an empty string here, not an error.
  std::ifstream in(p, std::ios::binary);
  if (!in) throw ecError(sPath + ": cannot open the configuration file");
  std::ostringstream os;
  os << in.rdbuf();
  if (in.bad()) throw ecError(sPath + ": cannot read the configuration file");
  return os.str();
}

// A path from the file, relative to the file's folder unless absolute.
std::string Resolve(const fs::path& dir, const std::string& s) {
  fs::path p(s);
  // dir is empty when the configuration was given as a bare file name; the path then stays
  // relative to the working directory, which is the file's folder in that case.
  if (p.is_relative() && !dir.empty()) p = dir / p;
  // Works on the text alone, without touching the disk: with dir "/data/cfg", "../rec/a" becomes
  // "/data/rec/a", and symbolic links are not followed. Normalizing can leave a trailing slash
  // ("out/"), which the loop below strips, while the size test keeps the root "/" whole.
  std::string r = p.lexically_normal().string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r.empty() ? "." : r;
}

// Strips spaces and tabs at both ends, but no line breaks. A string of blanks alone gives "", and
// it must return early because substr would throw when started at npos.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Applied to the output name and to the names of bases and kernels, so that the message carries
// the key. Input names are not passed through it.
void CheckSafeName(const Table& t, std::string_view sKey, const std::string& sName) {
  if (!IsSafeFileNamePart(sName))
    t.Fail(
        sKey,
        "\"" + sName +
            "\" cannot be used: it becomes part of file names in the output folder, so it must not "
            "contain '/', '\\', \"..\" or control characters, nor be \".\"");
}

// Where the key stands; for the i-th entry of an array, that entry.
ConfigKeyAt KeyAt(const Table& t, std::string_view sKey, size_t i = 0) {
  ConfigKeyAt at{t.Line(sKey), t.Key(sKey)};
  const toml::node* p = t.Node(sKey);
  // i counts from 0 but the path counts from 1: entry i = 1 of channels becomes
  // "recording.channels[2]". A value that is a plain string, or an i past the end, keeps the key
  // without an index. The entry's own line replaces the key's line when the parser knows it, which
  // matters for arrays written over several lines.
  if (p != nullptr && p->is_array() && i < p->as_array()->size()) {
    at.sKey += "[" + std::to_string(i + 1) + "]";
    const uint32_t n = (*p->as_array())[i].source().begin.line;
    if (n > 0) at.nLine = n;
  }
  return at;
}

// Names defined by [[input]] or [[basis]] tables, with the table that defined each.
struct NameIndex {
  const char* sWhat;                              // "input", "basis"
  std::map<std::string, std::string> mDefinedAt;  // name -> path of its table
  // Definition order, for the messages; the map above would list the names alphabetically.
  std::vector<std::string> vsOrder;

  // Registers a name once per index. Inputs and bases have separate indexes, so an input and a
  // basis may share a name.
  void Define(const Table& t, const std::string& sName) {
    auto it = mDefinedAt.find(sName);
    if (it != mDefinedAt.end())
      t.Fail("name", "\"" + sName + "\" is already the name of " + it->second);
    mDefinedAt[sName] = t.Path();
    vsOrder.push_back(sName);
  }
  bool Has(const std::string& s) const { return mDefinedAt.count(s) > 0; }
  // Only builds the message and leaves throwing to the caller, who knows which key and line to
  // blame. The suggestion is left out when Closest returns an empty string.
  std::string Undefined(const std::string& s) const {
    std::string r = std::string("no ") + sWhat + " named \"" + s + "\"";
    const std::string sGuess = ConfigReader::Closest(s, vsOrder);
    if (!sGuess.empty()) r += " (did you mean \"" + sGuess + "\"?)";
    if (vsOrder.empty())
      r += std::string("; no [[") + sWhat + "]] is defined";
    else
      r += std::string("; defined: ") + QuotedList(vsOrder);
    return r;
  }
};

// Fills the recording path, the optional replacement events file, the channel selection and the
// buffer sizes. Paths are resolved before they are tested, so the existence checks look at the
// same path that is stored in cfg.
void ReadRecording(const Table& root, const fs::path& dir, AnalysisConfig& cfg) {
  auto t =
      root.SubTable("recording", {"file", "events", "channels", "padding", "buffer_mb", "read_mb"});
  if (!t)
    root.Src().Fail(0, "recording", "missing (required): a [recording] table with the key file");
  ecmlPar_Vtx_VolterraK& par = cfg.par;
  std::error_code ec;

  cfg.sRecording = Resolve(dir, t->RequiredString("file"));
  if (!fs::exists(cfg.sRecording, ec)) t->Fail("file", "no such file: " + cfg.sRecording);
  if (fs::is_directory(cfg.sRecording, ec))
    t->Fail("file", "is a folder, not a recording: " + cfg.sRecording);

  if (auto s = t->OptString("events")) {
    // Must come before Resolve, which would turn an empty string into the configuration's own
    // folder and so lead to a misleading message.
    if (s->empty())
      t->Fail("events", "must not be empty (leave the key out to use the recording's own events)");
    cfg.sEvents = Resolve(dir, *s);
    if (!fs::exists(cfg.sEvents, ec)) t->Fail("events", "no such file: " + cfg.sEvents);
    if (fs::is_directory(cfg.sEvents, ec))
      t->Fail("events", "is a folder, not an events file: " + cfg.sEvents);
  }

  if (auto v = t->OptStringList("channels")) {
    // An empty par.vsChannel means every channel, so an explicit empty list would silently select
    // all of them; it is refused instead.
    if (t->Node("channels")->is_array() && v->empty())
      t->Fail("channels", "must not be an empty list (leave the key out to model every channel)");
    std::set<std::string> seen;
    for (size_t i = 0; i < v->size(); ++i)
      if (!seen.insert((*v)[i]).second)
        t->Fail("channels", "channel \"" + (*v)[i] + "\" is listed twice");
    par.vsChannel = *v;
    // Keeps vChannelAt[i] in step with par.vsChannel[i]; CheckAgainstRecording pairs the two by
    // index.
    for (size_t i = 0; i < v->size(); ++i) cfg.vChannelAt.push_back(KeyAt(*t, "channels", i));
  }

  par.fPadding = static_cast<float>(t->Number("padding", 0.0, Between(0, 60)));
  // The data store keeps a 10 MB baseline block inside its buffer.
  par.nMaxMB_Buff = t->Integer("buffer_mb", 650, 10, kMaxMB);
  par.nMaxMB_Read = t->Integer("read_mb", 100, 1, kMaxMB);
}

// The table is optional: without it, "study.toml" writes to the folder "results" next to itself
// under the output name "study". Nothing is created on disk here.
void ReadOutput(const Table& root, const fs::path& dir, const std::string& sPath,
                AnalysisConfig& cfg) {
  auto t = root.SubTable("output", {"folder", "name", "write_initial_basis"});
  std::string sFolder = "results";
  std::string sName = fs::path(sPath).stem().string();
  // Tells a name derived from the file name from one the user wrote, since the two need different
  // messages.
  bool bDefaultName = true;
  if (t) {
    if (auto s = t->OptString("folder")) {
      if (s->empty()) t->Fail("folder", "must not be empty");
      sFolder = *s;
    }
    if (auto s = t->OptString("name")) {
      if (s->empty()) t->Fail("name", "must not be empty");
      sName = *s;
      bDefaultName = false;
    }
    cfg.par.bWriteInitialBasis = t->Bool("write_initial_basis", false);
  }
  if (!IsSafeFileNamePart(sName)) {
    // A default name has no key to point at, and t may be empty in that case, so this branch has
    // to throw before *t is used below. A name that is not the default was read from t, so t is
    // set there. For example "a..b.toml" has the stem "a..b", which is refused because of its two
    // dots.
    if (bDefaultName)
      root.Src().Fail(
          0, "output.name",
          "missing, and the file's own name \"" + sName + "\" cannot serve as the output name");
    CheckSafeName(*t, "name", sName);
  }
  // Goes before the check, which reads the resolved folder back from cfg.sOutDir.
  SetOutputFolder(cfg, Resolve(dir, sFolder));
  std::error_code ec;
  // A folder that does not exist yet is accepted; only something else standing at that path is
  // refused. The blame goes to the folder key when there is one, otherwise to output.folder
  // without a line.
  if (fs::exists(cfg.sOutDir, ec) && !fs::is_directory(cfg.sOutDir, ec)) {
    const std::string sProblem = "\"" + cfg.sOutDir + "\" exists and is not a folder";
    if (t && t->Has("folder")) t->Fail("folder", sProblem);
    root.Src().Fail(0, "output.folder", sProblem);
  }
  cfg.sName = sName;
  cfg.par.sOutputName = sName;
}

void ReadEstimation(const Table& root, AnalysisConfig& cfg) {
  auto t = root.SubTable(
      "estimation", {"method", "criterion", "subtract_model", "theta", "reduce_latency_a_priori",
                     "aligned_bases", "kappa_weighting", "latency_basis_weighting"});
  ecmlPar_Vtx_VolterraK& par = cfg.par;
  // Set ahead of the early return, so that a missing table and a missing key both mean true.
  par.bSubtractModel = true;
  // Without the table the other fields keep the initial values of cfg and its parameter block; the
  // defaults written in the calls below apply only when the table is present.
  if (!t) return;
  cfg.sMethod = t->Choice("method", AnalysisConfig::kAveraging,
                          {AnalysisConfig::kAveraging, AnalysisConfig::kLeastSquares,
                           AnalysisConfig::kLeastSquaresIterated});
  par.fCriterionFDM = static_cast<float>(t->Number("criterion", 0.05, Range{0, 1e6, true, false}));
  par.bSubtractModel = t->Bool("subtract_model", true);
  par.dTheta = t->Number("theta", 1e-7, Range{0, 1, true, true});
  par.bLatReduceAPriori = t->Bool("reduce_latency_a_priori", false);
  par.bUseAlignedBasisFunctions = t->Bool("aligned_bases", false);
  par.bKappaWeighting = t->Bool("kappa_weighting", false);
  par.sLB_Weighting = t->String("latency_basis_weighting", "");
}

void ReadTest(const Table& root, AnalysisConfig& cfg) {
  auto t = root.SubTable("test", {"replications", "staged", "recon_level"});
  // Without a [test] table the test still runs, with 1000 replications, because bTest starts out
  // true.
  cfg.par.nRepl = 1000;
  if (!t) return;
  const int n = t->Integer("replications", 1000, 0, kMaxReplications);
  if (n == 1)
    t->Fail("replications",
            "must be 0 (no test) or at least 2: the actual data count as one replication, so 1 "
            "leaves no "
            "randomization");
  cfg.par.nRepl = n;
  // There is no separate switch for the test: replications = 0 is how a file turns it off. As 1
  // has been refused above, a test that runs has at least 2 replications.
  cfg.bTest = n > 0;
  cfg.bStaged = t->Bool("staged", false);
  cfg.par.fReconLevel = static_cast<float>(t->Number("recon_level", 0.0, Between(-1e6, 1e6)));
}

// Reads each [[input]] table into a Par_Vtx_InputVariable and registers its name for the kernels.
// An event list is normalized to one string, so events = ["a", "b"] and events = "a,b" are both
// stored as "a, b".
void ReadInputs(const Table& root, AnalysisConfig& cfg, NameIndex& inputs) {
  // Kept apart from the common keys because the list serves twice: it extends the known keys, and
  // it names the keys that an input of kind "event" must not have.
  const std::vector<std::string> vsChannelKeys = {"channel",   "baseline",  "gap",    "signal",
                                                  "threshold", "dead_time", "detect", "review"};
  std::vector<std::string> vsKnown = {"name", "kind", "events"};
  vsKnown.insert(vsKnown.end(), vsChannelKeys.begin(), vsChannelKeys.end());
  for (const Table& t : root.TableArray("input", vsKnown)) {
    Par_Vtx_InputVariable iv;
    iv.sName = t.RequiredString("name");
    inputs.Define(t, iv.sName);
    iv.sKind = t.Choice("kind", "event", {"event", "channel"});
    if (auto v = t.OptStringList("events")) {
      // Stored as the comma-separated list that the record selects by; a
      // string may itself be such a list.
      std::vector<std::string> vsItem;
      const bool bString = t.Node("events")->is_string();
      if (!bString && v->empty()) t.Fail("events", "must not be an empty list");
      for (const std::string& s : *v) {
        // A comma inside an array entry would, after joining, be read as two names, so it is
        // refused. In a plain string the comma is the separator.
        if (!bString && s.find(',') != std::string::npos)
          t.Fail("events", "\"" + s + "\": an event name holding a comma cannot be selected");
        std::stringstream ss(s);
        std::string sItem;
        bool bAny = false;
        while (std::getline(ss, sItem, ',')) {
          sItem = Trim(sItem);
          // Catches a gap within the list, such as the middle item of "a,,b".
          if (sItem.empty()) t.Fail("events", "\"" + s + "\" holds an empty name");
          vsItem.push_back(sItem);
          bAny = true;
        }
        // getline yields no last item after a final comma, so "a," would pass the loop as just
        // "a"; the test of the last character catches it. An empty string yields no item at all,
        // and testing bAny first keeps back() from being called on it.
        if (!bAny || s.back() == ',' || Trim(s).empty())
          t.Fail("events", "\"" + s + "\" holds an empty name");
      }
      for (size_t i = 0; i < vsItem.size(); ++i) iv.sEventNames += (i ? ", " : "") + vsItem[i];
    }
    // A channel input must state baseline, signal and threshold, as no default is assumed for
    // them; gap and dead_time default to 0.
    if (iv.sKind == "channel") {
      iv.sChannel = t.RequiredString("channel");
      iv.fBaseline =
          static_cast<float>(t.RequiredNumber("baseline", Range{0, kMaxSeconds, true, false}));
      iv.fSignal =
          static_cast<float>(t.RequiredNumber("signal", Range{0, kMaxSeconds, true, false}));
      iv.fGap = static_cast<float>(t.Number("gap", 0.0, Between(0, kMaxSeconds)));
      iv.fThreshold = static_cast<float>(t.RequiredNumber("threshold", Between(-1e30, 1e30)));
      iv.fDeadTime = static_cast<float>(t.Number("dead_time", 0.0, Between(0, kMaxSeconds)));
      iv.bDetect = t.Bool("detect", true);
      iv.bReview = t.Bool("review", false);
    } else {
      // Refused rather than ignored, so that a forgotten kind = "channel" shows up as an error.
      for (const std::string& k : vsChannelKeys)
        if (t.Has(k)) t.Fail(k, "only for an input of kind = \"channel\"");
    }
    cfg.par.vInputVariable.push_back(iv);
    // An event input pushes an empty entry, so that index i means the same input in
    // vInputVariable, vInputChannelAt and vInputEventsAt.
    cfg.vInputChannelAt.push_back(iv.sKind == "channel" ? KeyAt(t, "channel") : ConfigKeyAt{});
    cfg.vInputEventsAt.push_back(KeyAt(t, t.Has("events") ? "events" : "name"));
  }
  if (cfg.par.vInputVariable.empty())
    root.Src().Fail(0, "input", "missing (required): at least one [[input]] table");
}

void ReadBases(const Table& root, AnalysisConfig& cfg, NameIndex& bases) {
  const std::vector<std::string> vsKnown = {"name",          "type",
                                            "start",         "stop",
                                            "functions",     "degree0",
                                            "alpha",         "decay",
                                            "normalization", "range_from_data",
                                            "log_shift",     "kappa_threshold",
                                            "set_k_from_b",  "theta_cr",
                                            "theta_snr"};
  const std::vector<std::string> vsTypes = {"legendre", "chebyshev1", "chebyshev2", "laguerre"};
  for (const Table& t : root.TableArray("basis", vsKnown)) {
    Par_Vtx_BasisFunctions bf;
    bf.sName = t.RequiredString("name");
    CheckSafeName(t, "name", bf.sName);
    bases.Define(t, bf.sName);
    const auto sType = t.OptString("type");
    if (!sType) t.FailMissing("type");
    // These names get a message of their own; Choice would report them like any misspelt type.
    if (*sType == "empirical" || *sType == "sinusoidal" || *sType == "logsinusoidal")
      t.Fail("type", "\"" + *sType + "\" functions are not available yet; use one of " +
                         QuotedList(vsTypes));
    bf.sType = t.Choice("type", "", vsTypes);
    const Range lat = Between(-kMaxSeconds, kMaxSeconds);
    bf.fStartLatency = static_cast<float>(t.RequiredNumber("start", lat));
    bf.fStopLatency = static_cast<float>(t.RequiredNumber("stop", lat));
    // Compares the values after narrowing to float, the form in which they are stored. Start 0.1
    // and stop 0.1000000001 differ in the file but become the same float, and are refused as an
    // empty window.
    if (bf.fStopLatency <= bf.fStartLatency)
      t.Fail("stop", "must be later than start (" + ConfigReader::Num(bf.fStartLatency) + " s)");
    // One function is never generated (the family's rows stay empty), so a
    // basis needs two at least.
    if (!t.Has("functions")) t.FailMissing("functions");
    // The default of 0 is never used, since a missing key was refused just above; it lies outside
    // the accepted range of 2 to kMaxFunctions.
    bf.nFunctions = t.Integer("functions", 0, 2, kMaxFunctions);
    bf.nDegree0 = t.Integer("degree0", 0, 0, kMaxFunctions);
    if (bf.sType == "laguerre") {
      bf.fAlpha = static_cast<float>(t.Number("alpha", 0.0, Range{-1, 1e6, true, false}));
      bf.fDecay = static_cast<float>(t.RequiredNumber("decay", Range{0, 1e6, true, false}));
    } else {
      for (const char* k : {"alpha", "decay"})
        if (t.Has(k)) t.Fail(k, "only for type = \"laguerre\"");
    }
    const std::string sNorm = t.Choice("normalization", "none", {"none", "unit", "orthonormal"});
    // Translates the file's words into those of the parameter block: "unit" gives "norm_only",
    // "orthonormal" gives "norm_SVD", and "none" gives an empty string.
    bf.sNormalization = sNorm == "unit" ? "norm_only" : sNorm == "orthonormal" ? "norm_SVD" : "";
    bf.bRangeFromData = t.Bool("range_from_data", false);
    bf.bLogShift = t.Bool("log_shift", false);
    bf.fKappaThresh = static_cast<float>(t.Number("kappa_threshold", 0.1, Between(0, 1)));
    bf.bSetKfromB = t.Bool("set_k_from_b", false);
    bf.fThetaCR = static_cast<float>(t.Number("theta_cr", 0.001, Between(0, 1)));
    bf.fThetaSNR = static_cast<float>(t.Number("theta_snr", 4.0, Between(0, 1e6)));
    cfg.par.vBasisFunctions.push_back(bf);
  }
  if (cfg.par.vBasisFunctions.empty())
    root.Src().Fail(0, "basis", "missing (required): at least one [[basis]] table");
}

// Names of a kernel's inputs or bases: a string or an array of nOrder strings,
// each defined.
std::vector<std::string> KernelNames(const Table& t, std::string_view sKey,
                                     const NameIndex& index) {
  auto v = t.OptStringList(sKey);
  if (!v) t.FailMissing(sKey);
  // The number of names is checked against the kernel's order by the caller. The same name may
  // stand twice, as in inputs = ["a", "a"].
  if (v->empty() || v->size() > 2)
    t.Fail(sKey, "expected 1 name (first order) or 2 names (second order), found " +
                     std::to_string(v->size()));
  for (size_t i = 0; i < v->size(); ++i)
    if (!index.Has((*v)[i])) {
      // Points at the single wrong name: for the second input of the first kernel the path ends in
      // "inputs[2]". A value written as a plain string has no index to show.
      const std::string sKeyPath = t.Node(sKey)->is_array()
                                       ? std::string(sKey) + "[" + std::to_string(i + 1) + "]"
                                       : std::string(sKey);
      uint32_t nLine = t.Line(sKey);
      if (t.Node(sKey)->is_array()) {
        const uint32_t n = (*t.Node(sKey)->as_array())[i].source().begin.line;
        if (n > 0) nLine = n;
      }
      t.Src().Fail(nLine, t.Key(sKeyPath), index.Undefined((*v)[i]));
    }
  return *v;
}

// Works in three passes: read and check each table on its own, then check that the stages have no
// gaps, then check that no sigma basis is shared. The later passes need the complete list, because
// a kernel may conflict with one defined further down.
void ReadKernels(const Table& root, AnalysisConfig& cfg, const NameIndex& inputs,
                 const NameIndex& bases) {
  const std::vector<std::string> vsKnown = {"name",  "order",  "stage",     "inputs",
                                            "bases", "anchor", "write_mode"};
  // Kept as a vector because the later passes report through vt[i]. Each table adds exactly one
  // kernel, so vt[i] and cfg.par.vKernel[i] belong together.
  std::vector<Table> vt = root.TableArray("kernel", vsKnown);
  std::map<std::string, std::string> mKernel;  // name -> path
  for (const Table& t : vt) {
    Par_Vtx_Kernel k;
    k.sName = t.RequiredString("name");
    CheckSafeName(t, "name", k.sName);
    if (auto it = mKernel.find(k.sName); it != mKernel.end())
      t.Fail("name", "\"" + k.sName + "\" is already the name of " + it->second);
    mKernel[k.sName] = t.Path();
    k.vsInputVariable = KernelNames(t, "inputs", inputs);
    const int nInputs = static_cast<int>(k.vsInputVariable.size());
    // The order follows from the number of inputs when it is not given. When it is given it has to
    // agree: two inputs with order = 1 are refused.
    k.nOrder = t.Integer("order", nInputs, 1, 2);
    if (k.nOrder != nInputs)
      t.Fail("inputs", "a kernel of order " + std::to_string(k.nOrder) + " needs " +
                           std::to_string(k.nOrder) + " input(s), found " +
                           std::to_string(nInputs));
    k.vsBasisFunctions = KernelNames(t, "bases", bases);
    if (static_cast<int>(k.vsBasisFunctions.size()) != k.nOrder)
      t.Fail("bases", "a kernel of order " + std::to_string(k.nOrder) + " needs " +
                          std::to_string(k.nOrder) +
                          (k.nOrder == 2 ? " bases (sigma, then lambda)" : " basis") + ", found " +
                          std::to_string(k.vsBasisFunctions.size()));
    // Stage 0 leaves a kernel out of the model, yet its names, order and bases are still checked
    // in full.
    k.nStage = t.Integer("stage", 1, 0, kMaxStage);
    if (k.nOrder == 2) {
      k.vfAnchor = {static_cast<float>(t.Number("anchor", 0.0, Between(0, 1)))};
      k.sWriteMode = t.Choice("write_mode", "channel", {"channel", "lambda", "sigma"});
    } else {
      for (const char* key : {"anchor", "write_mode"})
        if (t.Has(key)) t.Fail(key, "only for a second-order kernel (two inputs)");
    }
    cfg.par.vKernel.push_back(k);
    cfg.vKernelAt.push_back({t.Line(), t.Path()});
    cfg.vWriteModeAt.push_back(KeyAt(t, "write_mode"));
  }
  // Must precede the stage check, which uses vt[0] when no kernel has a stage of 1 or more.
  if (vt.empty()) root.Src().Fail(0, "kernel", "missing (required): at least one [[kernel]] table");

  // Stages run 1, 2, ... up to the highest; a gap would stop the estimation.
  std::map<int, size_t> mFirstOfStage;  // stage -> first kernel index
  // emplace keeps the first kernel found for a stage, so a gap is reported at the earliest table
  // of the stage after it.
  for (size_t i = 0; i < cfg.par.vKernel.size(); ++i)
    if (cfg.par.vKernel[i].nStage > 0) mFirstOfStage.emplace(cfg.par.vKernel[i].nStage, i);
  if (mFirstOfStage.empty())
    vt[0].Src().Fail(0, "kernel",
                     "no kernel has a stage of 1 or more, so nothing would be estimated");
  int nExpect = 1;
  // The map runs through the stages in ascending order, whatever their order in the file. With
  // stages 1 and 3, nExpect is 2 when 3 comes up, and the message says that stage 2 has no kernel.
  for (const auto& [nStage, i] : mFirstOfStage) {
    if (nStage != nExpect)
      vt[i].Fail("stage", "stage " + std::to_string(nStage) + " has no kernel at stage " +
                              std::to_string(nExpect) +
                              " before it (stages run 1, 2, ... without gaps)");
    ++nExpect;
  }

  // A second-order kernel rewrites its sigma definition while it averages
  // (term count, and the window when taken from the data), so that
  // definition must serve no other kernel of the model.
  std::map<std::string, int> mUses;
  // Counts uses, not kernels: bases = ["b", "b"] counts 2 for b on its own and is therefore
  // refused below. Kernels of stage 0 do not count.
  for (const Par_Vtx_Kernel& k : cfg.par.vKernel)
    if (k.nStage > 0)
      for (const std::string& s : k.vsBasisFunctions) ++mUses[s];
  for (size_t i = 0; i < cfg.par.vKernel.size(); ++i) {
    const Par_Vtx_Kernel& k = cfg.par.vKernel[i];
    // Only the first basis, sigma, has to be exclusive. A lambda basis may be shared, as long as
    // no counted second-order kernel uses it as sigma.
    if (k.nStage > 0 && k.nOrder == 2 && mUses[k.vsBasisFunctions[0]] > 1)
      vt[i].Fail(
          "bases",
          "the sigma basis \"" + k.vsBasisFunctions[0] +
              "\" is also used elsewhere in the model; a second-order kernel adapts its sigma "
              "basis while it averages, so give it a [[basis]] of its own");
  }
}

}  // namespace

bool IsSafeFileNamePart(const std::string& sName) {
  if (sName.empty() || sName == ".") return false;
  if (sName.find('/') != std::string::npos || sName.find('\\') != std::string::npos) return false;
  // Looks for the two dots anywhere, so "a..b" is refused as well as "..".
  if (sName.find("..") != std::string::npos) return false;
  // The bytes are taken as unsigned so that those above 0x7f, as in UTF-8 letters, do not turn
  // negative and count as control characters.
  for (unsigned char c : sName)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Rebuilds the message source from the stored file name, so it works after the parsed document is
// gone.
void FailAt(const AnalysisConfig& cfg, const ConfigKeyAt& at, const std::string& sProblem) {
  ConfigReader::Source{cfg.sConfigFile}.Fail(at.nLine, at.sKey, sProblem);
}

void CheckAgainstRecording(const AnalysisConfig& cfg, const std::vector<std::string>& vsLabel,
                           const ecEventList& events, double dRate) {
  const ecmlPar_Vtx_VolterraK& par = cfg.par;
  auto Has = [&](const std::string& s) {
    return std::find(vsLabel.begin(), vsLabel.end(), s) != vsLabel.end();
  };
  auto NoChannel = [&](const ConfigKeyAt& at, const std::string& s) {
    std::string sProblem = "no channel \"" + s + "\" in the recording";
    const std::string sGuess = ConfigReader::Closest(s, vsLabel);
    if (!sGuess.empty()) sProblem += " (did you mean \"" + sGuess + "\"?)";
    sProblem += "; channels: " + QuotedList(vsLabel);
    if (vsLabel.size() > 8)
      sProblem += " (ervm info lists all " + std::to_string(vsLabel.size()) + ")";
    FailAt(cfg, at, sProblem);
  };
  // An entry without a stored key position is passed over, as there is nothing to point the
  // message at.
  for (size_t i = 0; i < par.vsChannel.size() && i < cfg.vChannelAt.size(); ++i)
    if (!Has(par.vsChannel[i])) NoChannel(cfg.vChannelAt[i], par.vsChannel[i]);

  // The inputs the model uses (kernels of stage 0 are left out of it).
  std::set<std::string> used;
  for (const Par_Vtx_Kernel& k : par.vKernel)
    if (k.nStage > 0) used.insert(k.vsInputVariable.begin(), k.vsInputVariable.end());
  // Names of the point events kernels may use, as the kernels select them.
  std::set<std::string> pointNames;
  // A point event begins and ends at the same sample; events with a duration are left out, as are
  // those without a usable type bit. The set drops repeated names and sorts them for the message.
  for (const ecEvent& e : events.Events())
    if ((e.GetType() & ecEvent::kTypeUsable) != 0 && e.GetBeginSample() == e.GetEndSample())
      pointNames.insert(e.GetEventName());
  const std::vector<std::string> vsPoint(pointNames.begin(), pointNames.end());
  for (size_t i = 0; i < par.vInputVariable.size(); ++i) {
    const Par_Vtx_InputVariable& iv = par.vInputVariable[i];
    // An input that no kernel of stage 1 or more uses may name events or a channel that the
    // recording lacks.
    if (!used.count(iv.sName)) continue;
    const bool bChannel = iv.sKind == "channel";
    if (bChannel && iv.bDetect && i < cfg.vInputChannelAt.size() && !Has(iv.sChannel))
      NoChannel(cfg.vInputChannelAt[i], iv.sChannel);
    // A detecting channel variable makes its own events.
    if ((bChannel && iv.bDetect) || i >= cfg.vInputEventsAt.size()) continue;
    // One matching event is enough: with events "a, b" the input passes even if the recording has
    // no b.
    if (std::any_of(vsPoint.begin(), vsPoint.end(),
                    [&](const std::string& s) { return iv.SelectEvent(s); }))
      continue;
    const bool bByName = iv.sEventNames.empty();
    const std::string sWanted = bByName ? iv.sName : iv.sEventNames;
    std::string sProblem = (bByName ? "no point event of the recording is named \""
                                    : "no point event of the recording matches \"") +
                           sWanted + "\"";
    const std::string sGuess = ConfigReader::Closest(sWanted, vsPoint);
    if (!sGuess.empty()) sProblem += " (did you mean \"" + sGuess + "\"?)";
    sProblem += vsPoint.empty() ? "; the recording has no point events"
                                : "; point events: " + QuotedList(vsPoint);
    if (bByName) sProblem += "; without an events key an input takes the events named like it";
    FailAt(cfg, cfg.vInputEventsAt[i], sProblem);
  }

  // Channel-mode surfaces are one file per modelled channel, named after it.
  std::vector<int> viModelled;
  // Indices into vsLabel, counted from 0. An empty selection stands for all channels.
  if (par.vsChannel.empty()) {
    for (size_t c = 0; c < vsLabel.size(); ++c) viModelled.push_back(static_cast<int>(c));
  } else {
    // Relies on the check of vChannelAt above having refused unknown labels. For a label that is
    // not found the index would be vsLabel.size(), which is out of range where vsLabel[c] is read
    // below.
    for (const std::string& s : par.vsChannel)
      viModelled.push_back(
          static_cast<int>(std::find(vsLabel.begin(), vsLabel.end(), s) - vsLabel.begin()));
  }
  for (size_t k = 0; k < par.vKernel.size() && k < cfg.vWriteModeAt.size(); ++k) {
    const Par_Vtx_Kernel& rec = par.vKernel[k];
    if (rec.nStage <= 0 || rec.nOrder != 2) continue;
    // Per-latency and per-separation files are named by whole milliseconds
    // (a margin keeps 1000 Hz, which a sampling interval may give as a hair
    // above, clear of it).
    if ((rec.sWriteMode == "lambda" || rec.sWriteMode == "sigma") && dRate > 1000.001) {
      char sRate[32];
      // %g prints 2000 as "2000", where std::to_string would give "2000.000000". At that rate
      // samples lie 0.5 ms apart, so two of them fall into one millisecond.
      std::snprintf(sRate, sizeof sRate, "%g", dRate);
      FailAt(cfg, cfg.vWriteModeAt[k],
             "\"" + rec.sWriteMode + "\" names one file per " +
                 (rec.sWriteMode == "lambda" ? "latency" : "separation") +
                 " sample by its whole milliseconds, but at " + sRate +
                 " Hz two samples share a millisecond; use write_mode \"channel\"");
    }
    if (rec.sWriteMode != "channel") continue;
    std::map<std::string, int> mFirst;  // file name part -> channel
    for (int c : viModelled) {
      const std::string& sLabel = vsLabel[static_cast<size_t>(c)];
      // Compares the names as they will appear in the file names, since different labels can come
      // out alike there. When the part is taken, emplace inserts nothing and returns the earlier
      // channel, which the message then names, counting from 1.
      const auto [it, bNew] = mFirst.emplace(ecAvgWriter::SafeNamePart(sLabel), c);
      if (bNew) continue;
      const std::string& sOther = vsLabel[static_cast<size_t>(it->second)];
      FailAt(cfg, cfg.vWriteModeAt[k],
             "\"channel\" writes one file per channel, named after the channel, but channels " +
                 std::to_string(it->second + 1) + " (\"" + sOther + "\") and " +
                 std::to_string(c + 1) + " (\"" + sLabel +
                 "\") of the recording would share the name part \"" + it->first +
                 "\"; use write_mode \"lambda\" or \"sigma\", or leave one of them out of "
                 "recording.channels");
    }
  }
}

void SetOutputFolder(AnalysisConfig& cfg, const std::string& sFolder) {
  std::string s = sFolder.empty() ? "." : sFolder;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  cfg.sOutDir = s;
  // The root folder already ends in the separator, so "/" stays as it is; "res/" is stored as
  // "res" in sOutDir and as "res/" here.
  cfg.par.sOutputDir = s == "/" ? s : s + "/";
}

AnalysisConfig LoadAnalysisConfig(const std::string& sPath) {
  const std::string sText = ReadConfigText(sPath);
  ConfigReader::Source src{sPath};
  const toml::table doc = ConfigReader::Parse(sText, src);
  const Table root(src, doc, "",
                   {"recording", "output", "estimation", "test", "input", "basis", "kernel"});
  AnalysisConfig cfg;
  cfg.sConfigFile = sPath;
  const fs::path dir = fs::path(sPath).parent_path();
  ReadRecording(root, dir, cfg);
  ReadOutput(root, dir, sPath, cfg);
  ReadEstimation(root, cfg);
  ReadTest(root, cfg);
  NameIndex inputs{"input", {}, {}}, bases{"basis", {}, {}};
  // Inputs and bases go before kernels: with the indexes still empty, every name in a kernel would
  // be reported as undefined.
  ReadInputs(root, cfg, inputs);
  ReadBases(root, cfg, bases);
  ReadKernels(root, cfg, inputs, bases);
  return cfg;
}

// The analysis configuration file: mapping onto the parameter block, defaults,
// and a message naming the file, key and line for every kind of mistake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Config.h"
#include "foundation/ecError.h"
#include "foundation/ecXml.h"

namespace fs = std::filesystem;

namespace {

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and test name together keep the folders of different tests apart. A slash in the name
    // would add a folder level, and TearDown would then remove only part of the tree.
    std::string sName = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : sName)
      if (c == '/') c = '_';
    // The process id separates test programs that run at the same time.
    dir = fs::temp_directory_path() / ("ervm_config_" + std::to_string(getpid())) / sName;
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    Write("data/rec.gdf", "not really a recording; the loader only checks it exists");
    Write("data/events.tsv", "onset\tduration\ttrial_type\n");
  }
  // Removes the whole per-process folder, one level above dir. The tests of one process run one
  // after another, so no other test is using it.
  void TearDown() override { fs::remove_all(dir.parent_path()); }

  // The temporary stream is closed at the end of its statement, so the text is on disk before the
  // path is returned. Binary mode keeps the line breaks as given. The parent folder has to exist
  // already.
  std::string Write(const std::string& sRel, const std::string& sText) {
    const fs::path p = dir / sRel;
    std::ofstream(p, std::ios::binary) << sText;
    return p.string();
  }
  // Each call replaces cfg.toml, so a test can load many texts in a row, and messages about them
  // all start with the path from CfgPath.
  AnalysisConfig Load(const std::string& sText) {
    return LoadAnalysisConfig(Write("cfg.toml", sText));
  }
  // The message of the error that loading sText gives ("" when none).
  std::string Error(const std::string& sText) {
    // Only ecError is turned into text. An exception of another type leaves this method and fails
    // the test, which is intended: the loader should report mistakes through ecError alone.
    try {
      Load(sText);
    } catch (const ecError& e) {
      return e.what();
    }
    return "";
  }
  std::string CfgPath() const { return (dir / "cfg.toml").string(); }

  fs::path dir;
};

// The expected line numbers further down depend on the length of these blocks: 2 lines here, 4 in
// kInputs, 6 in kBasis and 4 in kKernels. Adding or removing a line shifts them.
const std::string kRecording = "[recording]\nfile = \"data/rec.gdf\"\n";
const std::string kInputs = "[[input]]\nname = \"A\"\n[[input]]\nname = \"B\"\n";
const std::string kBasis =
    "[[basis]]\nname = \"lat\"\ntype = \"legendre\"\nstart = -0.1\nstop = 0.5\nfunctions = 6\n";
const std::string kKernels = "[[kernel]]\nname = \"kA\"\ninputs = [\"A\"]\nbases = [\"lat\"]\n";
const std::string kMinimal = kRecording + kInputs + kBasis + kKernels;

// Sets most keys to values other than their defaults, so that a key that is ignored shows up as a
// failed comparison. It also mixes the accepted spellings: names given as a list, as one
// comma-separated string and as a single plain string.
const std::string kFull = R"(
[recording]
file = "data/rec.gdf"
events = "data/events.tsv"
channels = ["Fz", "Cz", "Pz"]
padding = 0.25
buffer_mb = 300
read_mb = 40

[output]
folder = "out/run1/"
name = "subject01"
write_initial_basis = true

[estimation]
method = "least_squares_iterated"
criterion = 0.01
subtract_model = false
theta = 1e-5
reduce_latency_a_priori = true
aligned_bases = true
kappa_weighting = true
latency_basis_weighting = "snr"

[test]
replications = 500
staged = true
recon_level = 0.5

[[input]]
name = "Std"
events = ["Std1", "Std*"]

[[input]]
name = "Blink"
kind = "channel"
events = "EOG blink, Blink*"
channel = "EOG"
baseline = 0.2
gap = 0.01
signal = 0.05
threshold = 80
dead_time = 0.5
detect = false
review = true

[[basis]]
name = "lat"
type = "laguerre"
start = -0.05
stop = 0.75
functions = 8
degree0 = 1
alpha = 0.5
decay = 6
normalization = "unit"
theta_cr = 0.01
theta_snr = 3

[[basis]]
name = "sep"
type = "chebyshev2"
start = 0.2
stop = 1.2
functions = 3
normalization = "orthonormal"
range_from_data = true
log_shift = true
kappa_threshold = 0.2
set_k_from_b = true

[[kernel]]
name = "Std"
order = 1
stage = 1
inputs = "Std"
bases = "lat"

[[kernel]]
name = "Std x Blink"
order = 2
stage = 2
inputs = ["Std", "Blink"]
bases = ["sep", "lat"]
anchor = 0.25
write_mode = "lambda"
)";

// Follows each key of kFull to its field, first the settings of the run, then the parameter block
// with its inputs, bases and kernels. A new key needs a line in kFull and a check here.
TEST_F(ConfigFileTest, FullConfigurationMapsOntoTheParameterBlock) {
  const AnalysisConfig cfg = Load(kFull);
  EXPECT_EQ(cfg.sConfigFile, CfgPath());
  EXPECT_EQ(cfg.sRecording, (dir / "data/rec.gdf").string());
  EXPECT_EQ(cfg.sEvents, (dir / "data/events.tsv").string());
  // The file says "out/run1/". The configuration keeps the folder without the final slash, while
  // the parameter block below has it with one.
  EXPECT_EQ(cfg.sOutDir, (dir / "out/run1").string());
  EXPECT_EQ(cfg.sName, "subject01");
  EXPECT_EQ(cfg.sMethod, AnalysisConfig::kLeastSquaresIterated);
  EXPECT_TRUE(cfg.bTest);
  EXPECT_TRUE(cfg.bStaged);

  const ecmlPar_Vtx_VolterraK& p = cfg.par;
  EXPECT_EQ(p.sOutputDir, (dir / "out/run1").string() + "/");
  EXPECT_EQ(p.sOutputName, "subject01");
  EXPECT_EQ(p.sLB_Weighting, "snr");
  // Fields of type float are compared with a small tolerance, since a value such as 0.01 has no
  // exact binary form. dTheta is a double and is compared as one.
  EXPECT_FLOAT_EQ(p.fPadding, 0.25f);
  EXPECT_EQ(p.nMaxMB_Buff, 300);
  EXPECT_EQ(p.nMaxMB_Read, 40);
  EXPECT_EQ(p.nRepl, 500);
  EXPECT_FALSE(p.bSubtractModel);
  EXPECT_TRUE(p.bKappaWeighting);
  EXPECT_TRUE(p.bLatReduceAPriori);
  EXPECT_TRUE(p.bUseAlignedBasisFunctions);
  EXPECT_TRUE(p.bWriteInitialBasis);
  EXPECT_DOUBLE_EQ(p.dTheta, 1e-5);
  EXPECT_FLOAT_EQ(p.fCriterionFDM, 0.01f);
  EXPECT_FLOAT_EQ(p.fReconLevel, 0.5f);
  EXPECT_EQ(p.vsChannel, (std::vector<std::string>{"Fz", "Cz", "Pz"}));

  // A fatal check, because the references below index into the vector and would be invalid if an
  // entry were missing.
  ASSERT_EQ(p.vInputVariable.size(), 2u);
  const Par_Vtx_InputVariable& std1 = p.vInputVariable[0];
  EXPECT_EQ(std1.sName, "Std");
  EXPECT_EQ(std1.sKind, "event");
  EXPECT_FALSE(std1.IsChannelVariable());
  // The list ["Std1", "Std*"] arrives as one string joined by a comma and a space, the same form
  // the Blink input gives directly.
  EXPECT_EQ(std1.sEventNames, "Std1, Std*");
  EXPECT_FALSE(std1.bDetect);
  // "Std7" is not listed by name and matches only through the pattern "Std*"; "Dev1" matches
  // neither entry.
  EXPECT_TRUE(std1.SelectEvent(std::string("Std7")));
  EXPECT_FALSE(std1.SelectEvent(std::string("Dev1")));
  const Par_Vtx_InputVariable& blink = p.vInputVariable[1];
  EXPECT_EQ(blink.sName, "Blink");
  EXPECT_TRUE(blink.IsChannelVariable());
  EXPECT_EQ(blink.sEventNames, "EOG blink, Blink*");
  EXPECT_EQ(blink.sChannel, "EOG");
  EXPECT_FLOAT_EQ(blink.fBaseline, 0.2f);
  EXPECT_FLOAT_EQ(blink.fGap, 0.01f);
  EXPECT_FLOAT_EQ(blink.fSignal, 0.05f);
  EXPECT_FLOAT_EQ(blink.fThreshold, 80.0f);
  EXPECT_FLOAT_EQ(blink.fDeadTime, 0.5f);
  EXPECT_FALSE(blink.bDetect);
  // kFull has no key for this flag; it is expected to be true with the threshold of 80.
  EXPECT_TRUE(blink.bPositiveThreshold);
  EXPECT_TRUE(blink.bReview);
  EXPECT_TRUE(blink.SelectEvent(std::string("EOG blink")));

  ASSERT_EQ(p.vBasisFunctions.size(), 2u);
  const Par_Vtx_BasisFunctions& lat = p.vBasisFunctions[0];
  EXPECT_EQ(lat.sName, "lat");
  EXPECT_EQ(lat.sType, "laguerre");
  EXPECT_FLOAT_EQ(lat.fStartLatency, -0.05f);
  EXPECT_FLOAT_EQ(lat.fStopLatency, 0.75f);
  EXPECT_EQ(lat.nFunctions, 8);
  EXPECT_EQ(lat.nDegree0, 1);
  EXPECT_FLOAT_EQ(lat.fAlpha, 0.5f);
  EXPECT_FLOAT_EQ(lat.fDecay, 6.0f);
  // The file's words differ from those in the block: "unit" is stored as "norm_only", and
  // "orthonormal" on the second basis as "norm_SVD".
  EXPECT_EQ(lat.sNormalization, "norm_only");
  EXPECT_FLOAT_EQ(lat.fThetaCR, 0.01f);
  EXPECT_FLOAT_EQ(lat.fThetaSNR, 3.0f);
  EXPECT_FALSE(lat.bRangeFromData);
  const Par_Vtx_BasisFunctions& sep = p.vBasisFunctions[1];
  EXPECT_EQ(sep.sType, "chebyshev2");
  EXPECT_EQ(sep.nFunctions, 3);
  EXPECT_EQ(sep.sNormalization, "norm_SVD");
  EXPECT_TRUE(sep.bRangeFromData);
  EXPECT_TRUE(sep.bLogShift);
  EXPECT_FLOAT_EQ(sep.fKappaThresh, 0.2f);
  EXPECT_TRUE(sep.bSetKfromB);

  ASSERT_EQ(p.vKernel.size(), 2u);
  const Par_Vtx_Kernel& k1 = p.vKernel[0];
  EXPECT_EQ(k1.sName, "Std");
  EXPECT_EQ(k1.nOrder, 1);
  EXPECT_EQ(k1.nStage, 1);
  EXPECT_EQ(k1.vsInputVariable, std::vector<std::string>{"Std"});
  EXPECT_EQ(k1.vsBasisFunctions, std::vector<std::string>{"lat"});
  // A first-order kernel has no anchor at all, whereas the second-order one below holds exactly
  // one value.
  EXPECT_TRUE(k1.vfAnchor.empty());
  EXPECT_EQ(k1.sWriteMode, "");
  const Par_Vtx_Kernel& k2 = p.vKernel[1];
  EXPECT_EQ(k2.sName, "Std x Blink");
  EXPECT_EQ(k2.nOrder, 2);
  EXPECT_EQ(k2.nStage, 2);
  EXPECT_EQ(k2.vsInputVariable, (std::vector<std::string>{"Std", "Blink"}));
  EXPECT_EQ(k2.vsBasisFunctions, (std::vector<std::string>{"sep", "lat"}));
  EXPECT_EQ(k2.vfAnchor, std::vector<float>{0.25f});
  EXPECT_EQ(k2.sWriteMode, "lambda");

  // The block resolves every name the kernels use.
  EXPECT_EQ(p.InputVariableIndex("Blink"), 1);
  EXPECT_EQ(p.BasisFunctionsIndex("sep"), 1);
}

// Leaves out every optional key and checks what is filled in. The kernel kAB uses the basis "sep"
// before the file defines it, so names have to be resolved after the whole file is read.
TEST_F(ConfigFileTest, MinimalConfigurationTakesTheDocumentedDefaults) {
  const AnalysisConfig cfg =
      Load(kRecording + kInputs + kBasis + kKernels +
           "[[kernel]]\nname = \"kAB\"\ninputs = [\"A\", \"B\"]\nbases = [\"sep\", \"lat\"]\n"
           "stage = 2\n[[basis]]\nname = \"sep\"\ntype = \"chebyshev1\"\nstart = 0.1\n"
           "stop = 1\nfunctions = 3\n");
  EXPECT_EQ(cfg.sEvents, "");
  // Without an [output] table the results go to a folder beside the configuration file.
  EXPECT_EQ(cfg.sOutDir, (dir / "results").string());
  EXPECT_EQ(cfg.sName, "cfg");  // the configuration file's own name
  EXPECT_EQ(cfg.sMethod, AnalysisConfig::kAveraging);
  EXPECT_TRUE(cfg.bTest);
  EXPECT_FALSE(cfg.bStaged);
  const ecmlPar_Vtx_VolterraK& p = cfg.par;
  EXPECT_EQ(p.sOutputDir, (dir / "results").string() + "/");
  EXPECT_EQ(p.sOutputName, "cfg");
  EXPECT_TRUE(p.vsChannel.empty());
  EXPECT_FLOAT_EQ(p.fPadding, 0.0f);
  EXPECT_EQ(p.nMaxMB_Buff, 650);
  EXPECT_EQ(p.nMaxMB_Read, 100);
  EXPECT_EQ(p.nRepl, 1000);
  EXPECT_TRUE(p.bSubtractModel);
  EXPECT_FALSE(p.bLatReduceAPriori);
  EXPECT_FALSE(p.bUseAlignedBasisFunctions);
  EXPECT_FALSE(p.bWriteInitialBasis);
  EXPECT_DOUBLE_EQ(p.dTheta, 1e-7);
  EXPECT_FLOAT_EQ(p.fCriterionFDM, 0.05f);
  EXPECT_EQ(p.vInputVariable[0].sKind, "event");
  EXPECT_EQ(p.vInputVariable[0].sEventNames, "");
  // With no event list, an input selects the events that carry its own name: input "A" takes "A"
  // and not "B".
  EXPECT_TRUE(p.vInputVariable[0].SelectEvent(std::string("A")));
  EXPECT_FALSE(p.vInputVariable[0].SelectEvent(std::string("B")));
  const Par_Vtx_BasisFunctions& lat = p.vBasisFunctions[0];
  EXPECT_EQ(lat.nDegree0, 0);
  // An omitted normalization stays empty in the block and is not replaced by one of the named
  // forms.
  EXPECT_EQ(lat.sNormalization, "");
  // The averaging engine's own thresholds, not zeros.
  EXPECT_FLOAT_EQ(lat.fKappaThresh, 0.1f);
  EXPECT_FLOAT_EQ(lat.fThetaCR, 0.001f);
  EXPECT_FLOAT_EQ(lat.fThetaSNR, 4.0f);
  ASSERT_EQ(p.vKernel.size(), 2u);
  EXPECT_EQ(p.vKernel[0].nOrder, 1);  // from the number of inputs
  EXPECT_EQ(p.vKernel[0].nStage, 1);
  EXPECT_EQ(p.vKernel[1].nOrder, 2);
  // The anchor is filled in as 0 for the second-order kernel, so its list is not empty here.
  EXPECT_EQ(p.vKernel[1].vfAnchor, std::vector<float>{0.0f});
  EXPECT_EQ(p.vKernel[1].sWriteMode, "channel");
}

// Zero is the one count below 2 that is accepted, and it turns the test off. A count of 1 is
// refused, as the list of mistakes below shows.
TEST_F(ConfigFileTest, ZeroReplicationsSkipTheTest) {
  const AnalysisConfig cfg = Load(kMinimal + "[test]\nreplications = 0\n");
  EXPECT_FALSE(cfg.bTest);
  EXPECT_EQ(cfg.par.nRepl, 0);
}

// The configuration lies one folder deeper than the data, so "../data/rec.gdf" only resolves
// correctly from the folder of the configuration file. The absolute events path has to come
// through unchanged.
TEST_F(ConfigFileTest, PathsAreRelativeToTheConfigurationFolder) {
  fs::create_directories(dir / "sub");
  const std::string sAbsEvents = (dir / "data/events.tsv").string();
  const std::string sPath =
      Write("sub/cfg.toml", "[recording]\nfile = \"../data/rec.gdf\"\nevents = \"" + sAbsEvents +
                                "\"\n[output]\nfolder = \".\"\n" + kInputs + kBasis + kKernels);
  // The working directory belongs to the whole process, so it is saved here and restored before
  // anything else is checked.
  const fs::path old = fs::current_path();
  fs::current_path(fs::temp_directory_path());  // nothing is relative to the working directory
  AnalysisConfig cfg;
  // Deliberately not a fatal check: that would return from the test before the working directory
  // is put back.
  EXPECT_NO_THROW(cfg = LoadAnalysisConfig(sPath));
  fs::current_path(old);
  // The expected path has no ".." left in it, so the loader has to normalize the joined path. In
  // the same way, the folder "." becomes the configuration folder itself.
  EXPECT_EQ(cfg.sRecording, (dir / "data/rec.gdf").string());
  EXPECT_EQ(cfg.sEvents, sAbsEvents);
  EXPECT_EQ(cfg.sOutDir, (dir / "sub").string());
  EXPECT_EQ(cfg.par.sOutputDir, (dir / "sub").string() + "/");
}

// One faulty configuration and what its message has to contain. sWhat only labels the case in the
// test output.
struct BadCase {
  const char* sWhat;
  std::string sText;
  // Tables and list entries count from 1 in this path, so "kernel[2].inputs[2]" is the second
  // input of the second [[kernel]].
  std::string sKey;      // full dotted key path expected in the message
  std::string sProblem;  // part of the problem text expected
  // Lines count from 1. A missing key is reported at the header of its table, which is why an
  // input without a name expects the line of [[input]].
  int nLine;             // line expected in the message, 0: not checked
};

TEST_F(ConfigFileTest, EveryMistakeNamesTheFileAndTheKey) {
  const std::string kRecInKer = kRecording + kInputs + kBasis;  // kernels still to add
  const std::vector<BadCase> cases = {
      {"unknown top-level key", kMinimal + "[recordings]\n", "recordings",
       "did you mean \"recording\"", 17},
      {"unknown key in a table",
       "[recording]\nfile = \"data/rec.gdf\"\npading = 1\n" + kInputs + kBasis + kKernels,
       "recording.pading", "unknown key (did you mean \"padding\"", 3},
      {"unknown key in an array table", kRecInKer + kKernels + "sgate = 2\n", "kernel[1].sgate",
       "unknown key", 0},
      {"missing recording table", kInputs + kBasis + kKernels, "recording", "missing", 0},
      {"missing recording file", "[recording]\npadding = 0.1\n" + kInputs + kBasis + kKernels,
       "recording.file", "missing", 1},
      {"recording file absent",
       "[recording]\nfile = \"nothere.edf\"\n" + kInputs + kBasis + kKernels, "recording.file",
       "no such file", 2},
      {"events file absent", kRecording + "events = \"none.tsv\"\n" + kInputs + kBasis + kKernels,
       "recording.events", "no such file", 3},
      {"wrong type: string expected", "[recording]\nfile = 3\n" + kInputs + kBasis + kKernels,
       "recording.file", "expected a string, found an integer", 2},
      {"wrong type: number expected",
       kRecording + "padding = \"0.1\"\n" + kInputs + kBasis + kKernels, "recording.padding",
       "expected a number", 3},
      {"wrong type: integer expected",
       kRecording + "buffer_mb = 6.5\n" + kInputs + kBasis + kKernels, "recording.buffer_mb",
       "expected an integer", 3},
      {"wrong type: flag expected", kMinimal + "[estimation]\nsubtract_model = 1\n",
       "estimation.subtract_model", "expected true or false", 0},
      {"wrong type: channel list entry",
       kRecording + "channels = [\"Fz\", 2]\n" + kInputs + kBasis + kKernels,
       "recording.channels[2]", "expected a string", 3},
      {"channel listed twice",
       kRecording + "channels = [\"Fz\", \"Cz\", \"Fz\"]\n" + kInputs + kBasis + kKernels,
       "recording.channels", "listed twice", 3},
      {"table written as a plain table", kRecording + "[input]\nname = \"A\"\n" + kBasis + kKernels,
       "input", "write [[input]]", 0},
      {"negative padding", kRecording + "padding = -0.1\n" + kInputs + kBasis + kKernels,
       "recording.padding", "must be >= 0", 3},
      {"buffer of zero", kRecording + "buffer_mb = 0\n" + kInputs + kBasis + kKernels,
       "recording.buffer_mb", "between 10 and", 3},
      {"buffer smaller than the baseline block", kRecording + "buffer_mb = 5\n" + kInputs + kBasis + kKernels,
       "recording.buffer_mb", "between 10 and", 3},
      {"infinite criterion", kMinimal + "[estimation]\ncriterion = inf\n", "estimation.criterion",
       "finite", 0},
      {"zero criterion", kMinimal + "[estimation]\ncriterion = 0\n", "estimation.criterion",
       "must be > 0", 0},
      {"unknown method", kMinimal + "[estimation]\nmethod = \"ols\"\n", "estimation.method",
       "\"ols\" is not one of", 0},
      {"one replication", kMinimal + "[test]\nreplications = 1\n", "test.replications",
       "at least 2", 0},
      {"unsafe output name", kMinimal + "[output]\nname = \"../escape\"\n", "output.name",
       "must not contain", 0},
      {"NUL inside a path",
       "[recording]\nfile = \"data/rec.gdf\\u0000x\"\n" + kInputs + kBasis + kKernels,
       "recording.file", "NUL", 2},
      {"empty output name", kMinimal + "[output]\nname = \"\"\n", "output.name",
       "must not be empty", 18},
      {"number beyond single precision", kMinimal + "[test]\nrecon_level = 1e300\n",
       "test.recon_level", "must be >= -1000000 and <= 1000000", 18},
      {"output name with a separator", kMinimal + "[output]\nname = \"a/b\"\n", "output.name",
       "must not contain", 0},
      {"output folder is a file", kMinimal + "[output]\nfolder = \"data/rec.gdf\"\n",
       "output.folder", "not a folder", 0},
      {"no inputs", kRecording + kBasis + kKernels, "input", "at least one [[input]]", 0},
      {"input without name", kRecording + "[[input]]\nkind = \"event\"\n" + kBasis + kKernels,
       "input[1].name", "missing", 3},
      {"input name used twice",
       kRecording + kInputs + "[[input]]\nname = \"A\"\n" + kBasis + kKernels, "input[3].name",
       "already the name of input[1]", 8},
      {"unknown input kind",
       kRecording + "[[input]]\nname = \"A\"\nkind = \"trigger\"\n" + kBasis + kKernels,
       "input[1].kind", "not one of", 5},
      {"channel key on an event input",
       kRecording + "[[input]]\nname = \"A\"\nthreshold = 3\n" + kBasis + kKernels,
       "input[1].threshold", "only for an input of kind = \"channel\"", 5},
      {"channel input without threshold",
       kRecording +
           "[[input]]\nname = \"A\"\nkind = \"channel\"\nchannel = \"EOG\"\nbaseline = 0.1\nsignal "
           "= 0.1\n" +
           kBasis + kKernels,
       "input[1].threshold", "missing", 3},
      {"channel input with zero baseline",
       kRecording +
           "[[input]]\nname = \"A\"\nkind = \"channel\"\nchannel = \"EOG\"\nbaseline = 0\nsignal = "
           "0.1\nthreshold = 1\n" +
           kBasis + kKernels,
       "input[1].baseline", "must be > 0", 7},
      {"empty event name in a list",
       kRecording + "[[input]]\nname = \"A\"\nevents = \"A, ,B\"\n" + kBasis + kKernels,
       "input[1].events", "empty name", 5},
      {"event name holding a comma",
       kRecording + "[[input]]\nname = \"A\"\nevents = [\"A,B\"]\n" + kBasis + kKernels,
       "input[1].events", "comma", 5},
      {"no bases", kRecording + kInputs + kKernels, "basis", "at least one [[basis]]", 0},
      {"unknown basis type",
       kRecording + kInputs + "[[basis]]\nname = \"lat\"\ntype = \"Legendre\"\n" + kKernels,
       "basis[1].type", "\"Legendre\" is not one of", 0},
      {"unavailable basis type",
       kRecording + kInputs +
           "[[basis]]\nname = \"lat\"\ntype = \"sinusoidal\"\nstart = 0\nstop = 1\nfunctions = "
           "3\n" +
           kKernels,
       "basis[1].type", "not available", 0},
      {"stop before start",
       kRecording + kInputs +
           "[[basis]]\nname = \"lat\"\ntype = \"legendre\"\nstart = 0.5\nstop = 0.1\nfunctions = "
           "3\n" +
           kKernels,
       "basis[1].stop", "later than start", 11},
      {"a single basis function",
       kRecording + kInputs +
           "[[basis]]\nname = \"lat\"\ntype = \"legendre\"\nstart = 0\nstop = 1\nfunctions = 1\n" +
           kKernels,
       "basis[1].functions", "between 2 and", 12},
      {"laguerre without decay",
       kRecording + kInputs +
           "[[basis]]\nname = \"lat\"\ntype = \"laguerre\"\nstart = 0\nstop = 1\nfunctions = 3\n" +
           kKernels,
       "basis[1].decay", "missing", 0},
      {"decay on a legendre basis",
       kMinimal + "[[basis]]\nname = \"b2\"\ntype = \"legendre\"\nstart = 0\nstop = 1\n"
                  "functions = 3\ndecay = 2\n",
       "basis[2].decay", "only for type = \"laguerre\"", 0},
      {"unsafe basis name", kRecording + kInputs + "[[basis]]\nname = \"..\"\n" + kKernels,
       "basis[1].name", "must not contain", 0},
      {"no kernels", kRecording + kInputs + kBasis, "kernel", "at least one [[kernel]]", 0},
      {"kernel naming an undefined input",
       kRecInKer + kKernels +
           "[[kernel]]\nname = \"kC\"\ninputs = [\"A\", \"C\"]\nbases = [\"lat\", \"lat\"]\n",
       "kernel[2].inputs[2]", "no input named \"C\"", 0},
      {"kernel naming an undefined basis",
       kRecInKer + "[[kernel]]\nname = \"kA\"\ninputs = \"A\"\nbases = \"latt\"\n",
       "kernel[1].bases", "no basis named \"latt\" (did you mean \"lat\"?)", 0},
      {"kernel with three inputs",
       kRecInKer + "[[kernel]]\nname = \"k3\"\ninputs = [\"A\", \"B\", \"A\"]\nbases = [\"lat\"]\n",
       "kernel[1].inputs", "found 3", 0},
      {"order that does not fit the inputs",
       kRecInKer + "[[kernel]]\nname = \"k\"\norder = 2\ninputs = [\"A\"]\nbases = [\"lat\"]\n",
       "kernel[1].inputs", "needs 2 input(s)", 0},
      {"order 3",
       kRecInKer + "[[kernel]]\nname = \"k\"\norder = 3\ninputs = [\"A\"]\nbases = [\"lat\"]\n",
       "kernel[1].order", "between 1 and 2", 0},
      {"second order with one basis",
       kRecInKer + "[[kernel]]\nname = \"k\"\ninputs = [\"A\", \"B\"]\nbases = [\"lat\"]\n",
       "kernel[1].bases", "sigma, then lambda", 0},
      {"anchor out of range",
       kRecInKer +
           "[[basis]]\nname = \"s\"\ntype = \"legendre\"\nstart = 0.1\nstop = 1\nfunctions = 3\n"
           "[[kernel]]\nname = \"k\"\ninputs = [\"A\", \"B\"]\nbases = [\"s\", \"lat\"]\nanchor = "
           "1.5\n",
       "kernel[1].anchor", "must be >= 0 and <= 1", 0},
      {"anchor on a first-order kernel", kRecInKer + kKernels + "anchor = 0.5\n",
       "kernel[1].anchor", "only for a second-order kernel", 0},
      {"unknown write mode",
       kRecInKer +
           "[[basis]]\nname = \"s\"\ntype = \"legendre\"\nstart = 0.1\nstop = 1\nfunctions = 3\n"
           "[[kernel]]\nname = \"k\"\ninputs = [\"A\", \"B\"]\nbases = [\"s\", "
           "\"lat\"]\nwrite_mode = \"Channel\"\n",
       "kernel[1].write_mode", "not one of", 0},
      {"kernel name used twice", kRecInKer + kKernels + kKernels, "kernel[2].name",
       "already the name of kernel[1]", 0},
      {"unsafe kernel name",
       kRecInKer + "[[kernel]]\nname = \"a\\\\b\"\ninputs = \"A\"\nbases = \"lat\"\n",
       "kernel[1].name", "must not contain", 0},
      {"kernel named a dot",
       kRecInKer + "[[kernel]]\nname = \".\"\ninputs = \"A\"\nbases = \"lat\"\n", "kernel[1].name",
       "nor be \".\"", 0},
      {"basis named a dot",
       kRecording + kInputs +
           "[[basis]]\nname = \".\"\ntype = \"legendre\"\nstart = 0\nstop = 1\nfunctions = 3\n",
       "basis[1].name", "nor be \".\"", 0},
      {"every kernel disabled", kRecInKer + kKernels + "stage = 0\n", "kernel",
       "nothing would be estimated", 0},
      {"gap between stages",
       kRecInKer + kKernels +
           "[[kernel]]\nname = \"kB\"\ninputs = \"B\"\nbases = \"lat\"\nstage = 3\n",
       "kernel[2].stage", "no kernel at stage 2", 0},
      {"shared sigma basis",
       kRecInKer +
           "[[kernel]]\nname = \"k1\"\ninputs = [\"A\", \"B\"]\nbases = [\"lat\", \"lat\"]\n",
       "kernel[1].bases", "sigma basis \"lat\"", 0},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.sWhat);
    const std::string sMsg = Error(c.sText);
    ASSERT_FALSE(sMsg.empty()) << "accepted";
    EXPECT_EQ(sMsg.rfind(CfgPath() + ":", 0), 0u) << sMsg;
    EXPECT_NE(sMsg.find(": " + c.sKey + ": "), std::string::npos) << sMsg;
    EXPECT_NE(sMsg.find(c.sProblem), std::string::npos) << sMsg;
    if (c.nLine > 0) {
      EXPECT_EQ(sMsg.rfind(CfgPath() + ":" + std::to_string(c.nLine) + ": ", 0), 0u) << sMsg;
    }
  }
}

TEST_F(ConfigFileTest, DamagedFilesFailCleanly) {
  // Every truncation of a valid file either loads or fails with a message
  // naming the file; nothing else escapes.
  size_t nLoaded = 0;
  // Begins with the empty file and then grows by three bytes a time, so the cuts fall inside
  // headers, keys, strings and numbers as well as between lines.
  for (size_t n = 0; n <= kFull.size(); n += 3) {
    try {
      Load(kFull.substr(0, n));
      ++nLoaded;
    } catch (const ecError& e) {
      // Fatal, so a message without the file's path stops the loop instead of repeating for many
      // lengths. Exceptions of other types are not caught and fail the test too.
      ASSERT_EQ(std::string(e.what()).rfind(CfgPath() + ":", 0), 0u) << e.what();
    }
  }
  EXPECT_GE(nLoaded, 1u);  // the whole file, at least
  // Bytes that are not text at all.
  std::string sJunk;
  // The factor 131 is odd, so 256 steps pass through all byte values once and 512 steps do so
  // twice. The sequence starts 7, 138, 13 and includes the zero byte and bytes above 127.
  for (int i = 0; i < 512; ++i) sJunk += static_cast<char>((i * 131 + 7) & 0xff);
  EXPECT_THROW(Load(sJunk), ecError);
}

TEST_F(ConfigFileTest, SyntaxErrorsGiveTheLine) {
  const std::string sMsg = Error(kRecording + "padding = = 1\n" + kInputs);
  EXPECT_EQ(sMsg.rfind(CfgPath() + ":3: syntax error", 0), 0u) << sMsg;
}

// Covers three kinds of path that cannot be used: one that does not exist, a folder and a file
// that is too large. The last two also check the message, so that a failure for some other reason
// does not pass.
TEST_F(ConfigFileTest, UnreadableFilesAreRefused) {
  EXPECT_THROW(LoadAnalysisConfig((dir / "absent.toml").string()), ecError);
  try {
    LoadAnalysisConfig(dir.string());
    // Records a failure and returns without throwing, so the handler below cannot hide it.
    FAIL() << "a folder was accepted";
  } catch (const ecError& e) {
    EXPECT_NE(std::string(e.what()).find("is a folder"), std::string::npos) << e.what();
  }
  // Something far too large to be a configuration is not read whole.
  const std::string sBig = Write("big.toml", std::string(2 << 20, '#'));
  // The file is 2 MiB of "#", which is a single long comment in TOML. Its content is therefore no
  // mistake, and only the size can be the reason for the refusal.
  try {
    LoadAnalysisConfig(sBig);
    FAIL() << "a 2 MiB file was accepted";
  } catch (const ecError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than"), std::string::npos) << e.what();
  }
}

// Writes the loaded block as XML, reads it into a fresh one and compares the two. A field that is
// lost or changed on the way makes them differ, provided that the comparison covers it and its
// value is not the default.
TEST_F(ConfigFileTest, LoadedBlockSurvivesTheModelFileTextForm) {
  const AnalysisConfig cfg = Load(
      kMinimal + "[[input]]\nname = \"C & <D>\"\n[estimation]\nlatency_basis_weighting = \"x\"\n");
  std::ostringstream os;
  ASSERT_TRUE(cfg.par.WriteXml(os));
  ecXml xml;
  xml.SetText(os.str());
  // Starts from default values, so what it holds after reading comes from the text or from the
  // defaults, not from the loaded block.
  ecmlPar_Vtx_VolterraK back;
  ASSERT_TRUE(back.ReadXml(xml));
  EXPECT_EQ(back, cfg.par);
}

TEST(FileNamePart, RefusesNamesThatLeaveTheFolder) {
  const std::vector<std::pair<std::string, bool>> cases = {{"A", true},
                                                           {"Std x Dev", true},
                                                           {"k-1_2.v3", true},
                                                           {"", false},
                                                           {"..", false},
                                                           // The average writer makes "_" of it.
                                                           {".", false},
                                                           {".a", true},
                                                           {"a.", true},
                                                           {"_", true},
                                                           {"a..b", false},
                                                           {"a/b", false},
                                                           {"a\\b", false},
                                                           {"/abs", false},
                                                           {std::string("a\nb"), false},
                                                           {std::string("a\tb"), false}};
  for (const auto& [s, ok] : cases) EXPECT_EQ(IsSafeFileNamePart(s), ok) << "\"" << s << "\"";
}

// The folder is stored twice, without a final slash in sOutDir and with one in the parameter
// block, so both have to change together. Using one object throughout also shows that a later call
// replaces the earlier folder completely.
TEST(OutputFolder, OverrideKeepsBothFormsConsistent) {
  AnalysisConfig cfg;
  SetOutputFolder(cfg, "/tmp/out/");
  EXPECT_EQ(cfg.sOutDir, "/tmp/out");
  EXPECT_EQ(cfg.par.sOutputDir, "/tmp/out/");
  SetOutputFolder(cfg, "rel");
  EXPECT_EQ(cfg.sOutDir, "rel");
  EXPECT_EQ(cfg.par.sOutputDir, "rel/");
  // The root folder is the special case: its only slash is also the final one, and the result must
  // be neither empty nor "//".
  SetOutputFolder(cfg, "/");
  EXPECT_EQ(cfg.par.sOutputDir, "/");
}

// Loads the example from the source tree, so a change to the loader or to the example that makes
// them disagree fails here.
TEST(ExampleConfiguration, TwoEventDesignLoads) {
  const std::string sPath = std::string(ERVM_SOURCE_DIR) + "/examples/two-events.toml";
  AnalysisConfig cfg;
  // Fatal, because after a failed load the checks below would look at an empty configuration.
  ASSERT_NO_THROW(cfg = LoadAnalysisConfig(sPath));
  // The loader has turned the paths into ones based on the example's folder, so they can be tested
  // whatever the working directory is.
  EXPECT_TRUE(fs::exists(cfg.sRecording));
  EXPECT_TRUE(fs::exists(cfg.sEvents));
  const ecmlPar_Vtx_VolterraK& p = cfg.par;
  ASSERT_EQ(p.vInputVariable.size(), 2u);
  EXPECT_TRUE(p.vInputVariable[0].SelectEvent(std::string("A")));
  EXPECT_TRUE(p.vInputVariable[1].SelectEvent(std::string("B")));
  // Counts only kernels that are first-order and at stage 1, so kernels of other orders or stages
  // can be added to the example without changing the expected 2.
  int nFirstOrderAtStage1 = 0;
  for (const Par_Vtx_Kernel& k : p.vKernel) {
    if (k.nOrder == 1 && k.nStage == 1) ++nFirstOrderAtStage1;
    // Looks up each input and basis name a kernel refers to in the same block; a name that cannot
    // be found would show up as an exception.
    for (const std::string& s : k.vsInputVariable) EXPECT_NO_THROW(p.InputVariableIndex(s));
    for (const std::string& s : k.vsBasisFunctions) EXPECT_NO_THROW(p.BasisFunctionsIndex(s));
  }
  EXPECT_EQ(nFirstOrderAtStage1, 2);
  EXPECT_TRUE(p.bSubtractModel);
}

}  // namespace

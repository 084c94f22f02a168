// Writes the seed corpora of the model-side readers from files the library
// itself writes: a model file pair estimated on a small recording made here,
// averaging-engine records of a first- and a second-order engine, and a
// random-correlation file pair.
//
//   fuzz_make_corpus_model tests/fuzz/corpus
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "compare/ecERVM_Compare.h"
#include "host/ecEvent.h"
#include "host/ecRecordingSource.h"
#include "host/ecRunData.h"
#include "model/ecERVM.h"
#include "paramavg/ecParamAvg.h"

namespace fs = std::filesystem;

namespace {

// Root of the corpus tree, set in main before the first seed is written.
fs::path gOut;

// Reads in binary mode because half of the files are raw numbers. A file that cannot be opened
// ends the program with status 1.
std::string Slurp(const fs::path& p) {
  std::ifstream is(p, std::ios::binary);
  if (!is) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    std::exit(1);
  }
  return std::string((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
}

// Writes the bytes exactly as given and replaces an existing seed of that name.
void Seed(const std::string& sTarget, const std::string& sName, const std::string& sBytes) {
  const fs::path dir = gOut / sTarget;
  fs::create_directories(dir);
  std::ofstream os(dir / sName, std::ios::binary | std::ios::trunc);
  os << sBytes;
  if (!os) {
    std::fprintf(stderr, "cannot write %s\n", (dir / sName).c_str());
    std::exit(1);
  }
}

// Text header first, binary data second: the order in which the fuzz targets split their input.
std::string Pair(const std::string& a, const std::string& b) {
  return a + std::string(ervm_fuzz::kPartSeparator) + b;
}

// An event of a single sample, begin and end being equal. The type has to be set, because a fresh
// event has type 0.
ecEvent PointEvent(const std::string& sName, int iSamp) {
  ecEvent e(sName, iSamp, iSamp);
  e.SetType(ecEvent::kTypeUsable);
  return e;
}

// Two channels at 100 Hz, 40 s, two event types with responses of their own.
std::unique_ptr<ecContinuous<float>> MakeRecording() {
  constexpr int kSamples = 4000, kChan = 2;
  // The fixed start value makes each run produce the same recording.
  std::uint64_t s = 99;
  // A linear congruential generator that relies on unsigned overflow wrapping. The upper 53 bits
  // divided by 2^53 give a value from 0 up to but not including 1, which a double holds exactly.
  auto next = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  std::vector<std::vector<float>> data(kChan, std::vector<float>(kSamples, 0.0f));
  // Noise around zero, about -0.5 to 0.5, is laid down first so that the responses can be added on
  // top.
  for (auto& row : data)
    for (float& x : row) x = static_cast<float>(next() - 0.5);
  ecEventList ev;
  for (int i = 0; i < 50; ++i) {
    // Onsets are 70 samples apart with a shift of 0 to 19. The latest is 100 + 49 * 70 + 19 =
    // 3549, so its 30-sample response ends at 3578, inside the 4000 samples.
    const int e = 100 + i * 70 + static_cast<int>(20 * next());
    ev.AppendOneEvent(PointEvent("A", e));
    for (int t = 0; t < 30; ++t)
      for (int c = 0; c < kChan; ++c)
        data[c][static_cast<std::size_t>(e + t)] += static_cast<float>((c + 1) * std::sin(t * 0.2));
    // B follows its A by 25 to 34 samples, while the next A is at least 51 away, so the events are
    // appended in order of time.
    ev.AppendOneEvent(PointEvent("B", e + 25 + static_cast<int>(10 * next())));
  }
  // Data and events are moved into the source and must not be used here afterwards.
  auto src = std::make_unique<ecMemorySource>(std::move(data), std::vector<std::string>{"C3", "C4"},
                                              0.01, std::move(ev));
  auto run = std::make_unique<ecContinuous<float>>(std::move(src));
  // The recording exists in memory only; this gives it an input name that is the same in each run.
  run->pFile->SetInputFileName("recordings/subject01.cnt");
  return run;
}

// Kernels: "A" first order; with bSecond also a second-order kernel of A.
ecmlPar_Vtx_VolterraK Block(bool bSecond) {
  ecmlPar_Vtx_VolterraK p;
  // The names are those of the events in MakeRecording.
  for (const char* s : {"A", "B"}) {
    Par_Vtx_InputVariable iv;
    iv.sName = s;
    p.vInputVariable.push_back(iv);
  }
  Par_Vtx_BasisFunctions bf;
  bf.sName = "win";
  bf.sType = "legendre";
  bf.fStartLatency = 0.0f;
  // 0.3 s is 30 samples at 100 Hz, the length of the response added to the recording.
  bf.fStopLatency = 0.3f;
  bf.nFunctions = 4;
  p.vBasisFunctions = {bf};
  // One object serves for all kernels: push_back stores a copy, and fields not set again carry
  // over. K_B therefore keeps order 1 and the "win" basis of K_A.
  Par_Vtx_Kernel k;
  k.sName = "K_A";
  k.nStage = 1;
  k.nOrder = 1;
  k.vsInputVariable = {"A"};
  k.vsBasisFunctions = {"win"};
  p.vKernel.push_back(k);
  k.sName = "K_B";
  k.nStage = 2;
  k.vsInputVariable = {"B"};
  p.vKernel.push_back(k);
  if (bSecond) {
    // A second-order kernel of A and B with a sigma basis of its own.
    Par_Vtx_BasisFunctions sig;
    sig.sName = "sig";
    sig.sType = "legendre";
    sig.fStartLatency = 0.2f;
    sig.fStopLatency = 0.5f;
    sig.nFunctions = 2;
    sig.fKappaThresh = 0.01f;
    p.vBasisFunctions.push_back(sig);
    // Index 0 is still "win", because "sig" was appended behind it.
    p.vBasisFunctions[0].fThetaCR = 0.01f;
    p.vBasisFunctions[0].fThetaSNR = 2.0f;
    k.sName = "K_AB";
    k.nStage = 3;
    k.nOrder = 2;
    k.sWriteMode = "sigma";
    k.vsInputVariable = {"A", "B"};
    // The first entry is the basis for sigma, the second the one shared with the first-order
    // kernels.
    k.vsBasisFunctions = {"sig", "win"};
    k.vfAnchor = {0.5f};
    p.vKernel.push_back(k);
  }
  p.fPadding = 0.1f;
  p.bSubtractModel = true;
  p.fCriterionFDM = 1e-3f;
  p.nRepl = 10;
  p.sOutputName = "mf";
  return p;
}

// Both models are estimated on one recording, but each gets fresh parameters and a fresh model
// object. The calls build on each other: set up, estimate, compute statistics, then write.
void ModelSeeds(const fs::path& work) {
  auto run = MakeRecording();
  for (bool bSecond : {false, true}) {
    ecmlPar_Vtx_VolterraK par = Block(bSecond);
    par.sOutputDir = work.string() + "/";
    ecERVM<float> m;
    m.Initialize(nullptr, &par, run.get());
    m.EstimateKernels();
    m.StatisticsForNonZeroKernels();
    // WriteCompact makes two files from this base, the header with .ervm.hdr and the data with
    // .ervm.
    const fs::path base = work / (bSecond ? "second" : "first");
    m.WriteCompact(base.string());
    Seed("model_file", bSecond ? "second-order" : "first-order",
         Pair(Slurp(base.string() + ".ervm.hdr"), Slurp(base.string() + ".ervm")));
  }
}

// A first-order engine, and a second-order one with a log-shifted measure.
void EngineSeed(int nK) {
  const int nN = 30, nChan = 2, nLat = 8;
  // One entry per latency. The shape is symmetric and its entries add up to zero.
  const float kShape[nLat] = {7, 1, -3, -5, -5, -3, 1, 7};
  std::uint32_t s = 17;
  // A 32-bit generator of the same kind as above: the upper 24 bits divided by 2^23, less 1, give
  // values from -1 up to but not including 1.
  auto noise = [&] {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / static_cast<float>(1u << 23) - 1.0f;
  };
  ecParamAvg pa;
  pa.m_nChan = nChan;
  pa.m_nLat = nLat;
  std::vector<float> rho(nN);
  // Rises from 0.3 to 2.35, staying positive and strictly increasing; the n % 3 term makes the
  // steps uneven.
  for (int n = 0; n < nN; ++n) rho[n] = 0.3f + 0.07f * n + 0.01f * float(n % 3);
  // The first-order engine gets its trial count directly. The other branch supplies the measure
  // per trial in m_Rho and calls Initialize once the settings are in place.
  if (nK == 1) {
    pa.m_nN = nN;
    pa.m_nK = 1;
  } else {
    pa.m_bLogShift = true;
    pa.m_fShiftFrac = 0.37f;
    pa.m_bSetKfromB = true;
    pa.m_nK = nK;
    pa.m_Rho.resize(nN, 1);
    for (int n = 0; n < nN; ++n) pa.m_Rho[n][0] = rho[n];
    pa.Initialize();
  }
  std::vector<std::vector<float>> data(nN, std::vector<float>(std::size_t(nChan) * nLat));
  // Row pointers into data, one per channel, since the engine takes a trial as float**. They stay
  // valid because data is not resized after this.
  std::vector<std::vector<float*>> epoch(nN);
  for (int n = 0; n < nN; ++n)
    for (int c = 0; c < nChan; ++c) {
      epoch[n].push_back(data[n].data() + std::size_t(c) * nLat);
      // The amplitude grows with rho and doubles in the second channel. For n = 0, c = 0, l = 0 it
      // is 7 * 1.15 = 8.05, plus noise of at most 0.5.
      for (int l = 0; l < nLat; ++l)
        epoch[n][c][l] = kShape[l] * (1.0f + 0.5f * rho[n]) * (c + 1) + 0.5f * noise();
    }
  pa.AlphaSetup(true);
  for (auto& e : epoch) pa.AlphaAccumulate(e.data());
  pa.LatencyBasisPLSNR();
  // Can only be sized here: m_nR is read after LatencyBasisPLSNR, which needs all trials
  // accumulated. Each row of nLat latencies is then reduced to m_nR coefficients.
  std::vector<std::vector<float>> red(nN, std::vector<float>(std::size_t(nChan) * pa.m_nR));
  std::vector<std::vector<float*>> rows(nN);
  std::vector<float**> x(nN);
  for (int n = 0; n < nN; ++n) {
    for (int c = 0; c < nChan; ++c) {
      rows[n].push_back(red[n].data() + std::size_t(c) * pa.m_nR);
      pa.LatencyBasis_L2B(epoch[n][c], rows[n][c]);
    }
    x[n] = rows[n].data();
  }
  pa.AlphaDistrRandomize(60, x.data(), nN, 1);
  pa.AlphaDistrSignificanceUncorr();
  pa.AlphaDistrPValFWER(0.05f);
  std::ostringstream bin, txt;
  pa.WriteCompact(bin, txt);
  // The writer takes the binary stream first, the seed has the text first.
  Seed("paramavg_record", nK == 1 ? "first-order" : "second-order", Pair(txt.str(), bin.str()));
}

void RndCorrSeed(const fs::path& work) {
  ecmlPar_Vtx_ExSim par;
  ecERVM_Compare cmp;
  cmp.pParams = &par;
  cmp.nRndCorrChan = 2;
  cmp.sRndCorrData = "recordings/subject01.cnt";
  // Eight ascending correlations within -1 to 1, zero included. The count must match the resize
  // and the loop below; at 4 bytes each the target expects 32 bytes of data.
  const float v[] = {-0.9f, -0.5f, -0.1f, 0.0f, 0.2f, 0.4f, 0.7f, 0.95f};
  cmp.vRndCorr.resize(8);
  for (int i = 0; i < 8; ++i) cmp.vRndCorr[i] = v[i];
  const std::string base = (work / "rc").string();
  cmp.RndCorr_Write(base);
  Seed("rnd_corr", "eight", Pair(Slurp(base + ".rnd_corr.hdr"), Slurp(base + ".rnd_corr")));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  gOut = argv[1];
  const fs::path work = ervm_fuzz::ScratchDir::Get();
  try {
    ModelSeeds(work);
    EngineSeed(1);
    // Any count other than 1 takes the second-order branch and seed name.
    EngineSeed(3);
    RndCorrSeed(work);
  } catch (const ecError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

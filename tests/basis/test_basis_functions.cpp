/*
 * Checks basis functions from their timing window through to the files written from them.
 * Typically a test builds a definition with Def, hands its address to the basis through pDef,
 * calls SetTimingParameters to turn latencies into sample numbers, and then Generate to fill the
 * matrix B with one row per function and one column per sample. Expected values come from closed
 * formulas or small hand-made matrices, and failures are compared by their full message. The
 * definition is held by pointer, so it must outlive the basis, and later changes to it are seen by
 * the next call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "basis/ecBasisFunctions.h"
#include "foundation/ecXml.h"
#include "writers/ecTestFiles.h"

using ectest::ErrorOf;
using ectest::Exists;
using ectest::ReadAll;

namespace {

// The default window of 0 to 0.01 s covers samples 0 to 10 at 1000 Hz, hence the 11 samples in
// many tests. Fields not set here keep the defaults of the definition type; the Chebyshev test
// relies on those leaving the polynomial values unscaled.
Par_Vtx_BasisFunctions Def(const std::string& sType, int nFunctions, int nDegree0,
                           float fStart = 0.0f, float fStop = 0.01f) {
  Par_Vtx_BasisFunctions d;
  d.sName = "lat";
  d.sType = sType;
  d.nFunctions = nFunctions;
  d.nDegree0 = nDegree0;
  d.fStartLatency = fStart;
  d.fStopLatency = fStop;
  return d;
}

// Exposes the protected steps.
struct Probe : ecBasisFunctions {
  using ecBasisFunctions::Normalize;
  using ecBasisFunctions::Orthonormalize;
  using ecBasisFunctions::TimeIndex_to_Neg1_Pos1;
};

// Inner product of rows i and j over the samples. With i == j it is the squared length, so an
// orthonormal basis gives 1 on the diagonal and 0 elsewhere.
double Dot(const ecMatrix<double>& B, int i, int j) {
  double s = 0;
  for (int t = 0; t < B.ncol(); ++t) s += B[i][t] * B[j][t];
  return s;
}

}  // namespace

// Both limits are rounded to sample numbers separately and the latencies are then recomputed from
// them. In the last case 0.0021 s and 0.0059 s at 1000 Hz become samples 2 and 6, which makes 6 -
// 2 + 1 = 5 samples starting at 0.002 s.
TEST(BasisTiming, WindowIsRoundedToTheSampleGrid) {
  struct Case {
    float start, stop, rate;
    int n1, n2, nSamp;
    float f1;
  } cases[] = {
      {-0.1f, 0.5f, 1000.0f, -100, 500, 601, -0.1f},
      {-0.5f, 0.5f, 3.0f, -2, 2, 5, -2.0f / 3.0f},  // half rounds away from zero
      {0.0f, 0.0f, 250.0f, 0, 0, 1, 0.0f},
      {0.0021f, 0.0059f, 1000.0f, 2, 6, 5, 0.002f},
  };
  for (const Case& c : cases) {
    Par_Vtx_BasisFunctions d = Def("legendre", 3, 0, c.start, c.stop);
    ecBasisFunctions b;
    b.pDef = &d;
    b.SetTimingParameters(c.rate);
    EXPECT_EQ(b.GetStartSample(), c.n1) << c.start;
    EXPECT_EQ(b.GetEventOffset(), c.n1);
    EXPECT_EQ(b.GetStopSample(), c.n2) << c.stop;
    EXPECT_EQ(b.GetTotalSamples(), c.nSamp);
    EXPECT_FLOAT_EQ(b.GetStartLatency(), c.f1);
    // The stop latency is the rounded sample divided by the rate, not the requested value: 0.0059
    // s comes back as 0.006 s.
    EXPECT_FLOAT_EQ(b.GetStopLatency(), static_cast<float>(c.n2 / static_cast<double>(c.rate)));
  }
}

TEST(BasisTiming, BadRatesAndWindowsAreRefused) {
  Par_Vtx_BasisFunctions d = Def("legendre", 3, 0, 0.2f, 0.1f);
  ecBasisFunctions b;
  b.pDef = &d;
  // NaN compares false with everything, so it needs a check that a plain "rate <= 0" would not
  // give. The window is already reversed here, so these messages also show that the rate is
  // checked first.
  for (float r : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()})
    EXPECT_EQ(ErrorOf([&] { b.SetTimingParameters(r); }),
              "[ecBasisFunctions::SetTimingParameters] Sample rate must be positive");
  EXPECT_EQ(ErrorOf([&] { b.SetTimingParameters(100.0f); }),
            "[ecBasisFunctions::SetTimingParameters] Requested start latency must not exceed stop "
            "latency");
  d.fStartLatency = 0.0f;
  // 1e30 s times 100 Hz is far outside the range of int, so the limit has to be refused before it
  // is converted to a sample number.
  d.fStopLatency = 1e30f;
  EXPECT_EQ(ErrorOf([&] { b.SetTimingParameters(100.0f); }),
            "[ecBasisFunctions::SetTimingParameters] Requested latency out of range");
}

// A window of one sample is valid timing but cannot carry a basis: mapping samples onto [-1, 1]
// divides by the sample count minus one, which would be zero. The refusal therefore comes from
// Generate, not from SetTimingParameters.
TEST(BasisGenerate, EqualStartAndStopGiveTooFewSamples) {
  Par_Vtx_BasisFunctions d = Def("legendre", 3, 0, 0.1f, 0.1f);
  ecBasisFunctions b;
  b.pDef = &d;
  b.SetTimingParameters(250.0f);
  EXPECT_EQ(b.GetTotalSamples(), 1);
  EXPECT_EQ(ErrorOf([&] { b.Generate(); }),
            "[ecBasisFunctions::Generate] Fewer than 2 basis function time samples");
}

TEST(BasisGenerate, CountChecks) {
  ecBasisFunctions b;
  Par_Vtx_BasisFunctions d = Def("legendre", 0, 0);
  b.pDef = &d;
  b.SetTimingParameters(1000.0f);
  EXPECT_EQ(ErrorOf([&] { b.Generate(); }), "[ecBasisFunctions::Generate] Zero basis functions");
  // Only the definition changes between the calls. The timing already set stays valid, so Generate
  // can be repeated without setting it again.
  d.nFunctions = 2;
  d.nDegree0 = -1;
  EXPECT_EQ(ErrorOf([&] { b.Generate(); }),
            "[ecBasisFunctions::Generate] Initial basis function degree is negative");
  d.nDegree0 = 0;
  // 100000000 rows of 11 doubles would take about 8.8 GB, so the size has to be refused before the
  // matrix is allocated.
  d.nFunctions = 100000000;
  EXPECT_EQ(ErrorOf([&] { b.Generate(); }),
            "[ecBasisFunctions::Generate] Basis too large (100000000 functions x 11 samples)");
}

// Row 0 holds the first requested degree, not degree 0: with nDegree0 = 2 and four functions, rows
// 0 to 3 are P2 to P5, and the channel names in the header follow the degree.
TEST(BasisGenerate, LegendreDegreesTwoToFiveAreWrittenAsB2ToB5) {
  ectest::TempDir dir;
  Par_Vtx_BasisFunctions d = Def("legendre", 4, 2, -0.004f, 0.016f);
  d.sNormalization = "none";
  ecBasisFunctions b;
  b.pDef = &d;
  b.SetTimingParameters(1000.0f);
  b.Generate();
  ASSERT_EQ(b.B.nrow(), 4);
  ASSERT_EQ(b.B.ncol(), 21);
  for (int t = 0; t < 21; ++t) {
    // The 21 samples are spread evenly over [-1, 1]: t = 0 gives -1, t = 10 gives 0 and t = 20
    // gives 1. The latencies themselves do not enter, so the event at sample 4 has no special
    // place.
    const double x = (2.0 * t - 20) / 20;
    EXPECT_NEAR(b.B[0][t], (3 * x * x - 1) / 2, 1e-12);
    EXPECT_NEAR(b.B[1][t], (5 * x * x * x - 3 * x) / 2, 1e-12);
    EXPECT_NEAR(b.B[2][t], (35 * std::pow(x, 4) - 30 * x * x + 3) / 8, 1e-12);
    EXPECT_NEAR(b.B[3][t], (63 * std::pow(x, 5) - 70 * std::pow(x, 3) + 15 * x) / 8, 1e-12);
  }
  b.Write(dir / "K", true);
  const std::string h = ReadAll(dir / "K_lat.bin.vexa_hdr");
  EXPECT_NE(h.find("<NumChans>4</NumChans>\n<SampleRate>1000</SampleRate>"), std::string::npos);
  EXPECT_NE(h.find("<NumSlices>21</NumSlices>\n<PreStim>-0.004</PreStim>"), std::string::npos);
  EXPECT_NE(h.find("<Channel><Name>B2</Name><Type>1024</Type><Scale>1</Scale></Channel>\n"
                   "<Channel><Name>B3</Name><Type>1024</Type><Scale>1</Scale></Channel>\n"
                   "<Channel><Name>B4</Name><Type>1024</Type><Scale>1</Scale></Channel>\n"
                   "<Channel><Name>B5</Name><Type>1024</Type><Scale>1</Scale></Channel>\n"),
            std::string::npos);
  const std::string data = ReadAll(dir / "K_lat.bin");
  // Four channels of 21 samples, stored as 4-byte floats although B holds doubles: 336 bytes.
  ASSERT_EQ(data.size(), 4u * 21u * 4u);
  float f;
  // Index 3 * 21 + 20 = 83 is the last float of the file, at byte 332. Copying the bytes avoids
  // reading a float through a char pointer.
  std::memcpy(&f, data.data() + (3 * 21 + 20) * 4, 4);  // P5(1) = 1
  EXPECT_FLOAT_EQ(f, 1.0f);
}

// Slashes in the definition's name become underscores while its dots stay, so the name remains one
// file name. The path passed to Write keeps its own slash, which is why the result still lands in
// the folder "out".
TEST(BasisGenerate, DefinitionNamesCannotLeaveTheOutputFolder) {
  ectest::TempDir dir;
  std::filesystem::create_directory(dir / "out");
  Par_Vtx_BasisFunctions d = Def("legendre", 2, 0);
  d.sName = "../../escape";
  ecBasisFunctions b;
  b.pDef = &d;
  b.SetTimingParameters(1000.0f);
  b.Generate();
  b.Write(dir / "out/K", true);
  EXPECT_TRUE(Exists(dir / "out/K_.._.._escape.bin"));
  EXPECT_FALSE(Exists(dir / "escape.bin"));
}

TEST(BasisGenerate, ChebyshevOfBothKinds) {
  for (int kind : {1, 2}) {
    Par_Vtx_BasisFunctions d = Def(kind == 1 ? "chebyshev1" : "chebyshev2", 5, 0);
    ecBasisFunctions b;
    b.pDef = &d;
    b.SetTimingParameters(1000.0f);  // 11 samples
    b.Generate();
    ASSERT_EQ(b.B.nrow(), 5);
    // The end samples are left out because th is 0 or pi there, and the formula for the second
    // kind would divide zero by zero.
    for (int t = 1; t < 10; ++t) {  // inside (-1, 1): T_k = cos(k th), U_k = sin((k+1) th) / sin th
      const double x = (2.0 * t - 10) / 10, th = std::acos(x);
      for (int k = 0; k < 5; ++k) {
        const double want = kind == 1 ? std::cos(k * th) : std::sin((k + 1) * th) / std::sin(th);
        EXPECT_NEAR(b.B[k][t], want, 1e-12) << kind << " " << k << " " << t;
      }
    }
  }
}

// Rebuilds the rows from the three-term recurrence and multiplies by the exponential weight. The
// two alpha values separate what depends on alpha (degrees 2 and 3) from what does not (degrees 0
// and 1).
TEST(BasisGenerate, GeneralizedLaguerreFunctions) {
  Par_Vtx_BasisFunctions d = Def("laguerre", 4, 0, 0.0f, 0.05f);
  d.fDecay = 20.0f;
  for (float alpha : {0.0f, 1.5f}) {
    d.fAlpha = alpha;
    ecBasisFunctions b;
    b.pDef = &d;
    b.SetTimingParameters(200.0f);  // 11 samples, s = t / 200
    b.Generate();
    ASSERT_EQ(b.B.nrow(), 4);
    const double a = alpha;
    for (int t = 0; t < 11; ++t) {
      // The argument is twice the decay times the latency in seconds. At t = 10 the latency is
      // 0.05 s, so x = 2 and w = exp(-1).
      const double x = 2 * 20.0 * t / 200.0, w = std::exp(-x / 2);
      const double L1 = 1 - x;  // alpha enters from degree 2 on
      // At x = 2, where L1 = -1, alpha = 0 gives L2 = (1 * -1 - 1) / 2 = -1, while alpha = 1.5
      // gives (2.5 * -1 - 2.5) / 2 = -2.5.
      const double L2 = ((3 + a - x) * L1 - (1 + a)) / 2;
      const double L3 = ((5 + a - x) * L2 - (2 + a) * L1) / 3;
      EXPECT_NEAR(b.B[0][t], w, 1e-12);
      EXPECT_NEAR(b.B[1][t], L1 * w, 1e-12);
      EXPECT_NEAR(b.B[2][t], L2 * w, 1e-12);
      EXPECT_NEAR(b.B[3][t], L3 * w, 1e-12);
      if (alpha == 0.0f) {
        EXPECT_NEAR(b.B[2][t], (x * x / 2 - 2 * x + 1) * w, 1e-12);  // the ordinary L2
      }
    }
  }
}

// Problems inside a family are reported with the type's name in front of the status text. Type
// names are case-sensitive, so "Legendre" is unknown, and alpha = -1 itself is already refused.
// The cases ask for three functions because with a single one the type is not examined.
TEST(BasisGenerate, GeneratorFailuresCarryTheirStatus) {
  struct Case {
    std::string type;
    int n;
    float alpha, decay;
    std::string message;
  } cases[] = {
      {"sinusoidal", 3, 0, 0,
       "[ecBasisFunctions::Generate] Type = sinusoidal: Under construction.  Contact QRV for "
       "status."},
      {"logsinusoidal", 3, 0, 0,
       "[ecBasisFunctions::Generate] Type = logsinusoidal: Under construction.  Contact QRV for "
       "status."},
      {"empirical", 3, 0, 0,
       "[ecBasisFunctions::Generate] Type = empirical: Under construction.  Contact QRV for "
       "status."},
      {"Legendre", 3, 0, 0, "[ecBasisFunctions::Generate] Unrecognized function type: Legendre"},
      {"laguerre", 3, -1.0f, 1,
       "[ecBasisFunctions::Generate] Type = laguerre: Generalized Laguerre polynomial alpha "
       "parameter <= -1"},
      {"laguerre", 3, 0, -0.5f,
       "[ecBasisFunctions::Generate] Type = laguerre: Laguerre function decay parameter is "
       "negative"},
  };
  for (const Case& c : cases) {
    Par_Vtx_BasisFunctions d = Def(c.type, c.n, 0);
    d.fAlpha = c.alpha;
    d.fDecay = c.decay;
    ecBasisFunctions b;
    b.pDef = &d;
    b.SetTimingParameters(1000.0f);
    EXPECT_EQ(ErrorOf([&] { b.Generate(); }), c.message);
  }
}

// The matrix gets nDegree0 + nFunctions = 3 + 1 = 4 rows and 11 columns. Neither the unknown type
// nor the requested normalization causes an error, so code that uses a single function must not
// expect its values from Generate.
TEST(BasisGenerate, OneFunctionIsOnlySized) {
  Par_Vtx_BasisFunctions d = Def("no such family", 1, 3);
  d.sNormalization = "norm_SVD";
  ecBasisFunctions b;
  b.pDef = &d;
  b.SetTimingParameters(1000.0f);
  b.Generate();  // the type is not even looked at
  EXPECT_EQ(b.B.nrow(), 4);
  EXPECT_EQ(b.B.ncol(), 11);
}

TEST(BasisGenerate, NormalizationGivesUnitRows) {
  Par_Vtx_BasisFunctions d = Def("legendre", 4, 0);
  d.sNormalization = "norm_only";
  ecBasisFunctions b;
  b.pDef = &d;
  b.SetTimingParameters(1000.0f);
  b.Generate();
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(Dot(b.B, k, k), 1.0, 1e-12);
  // P0 is 1 at the 11 samples, so its length is sqrt(11) and a normalized entry is about 0.302.
  EXPECT_NEAR(b.B[0][0], 1.0 / std::sqrt(11.0), 1e-12);
  EXPECT_NEAR(Dot(b.B, 0, 1), 0.0, 1e-12);     // odd against even on a symmetric grid
  // The normalized product of P0 and P2 on these 11 points is about 0.185, well above the limit of
  // 0.01.
  EXPECT_GT(std::fabs(Dot(b.B, 0, 2)), 0.01);  // sampled Legendre rows are not orthogonal
}

TEST(BasisGenerate, SvdOrthonormalizationKeepsTheSignificantSpace) {
  Par_Vtx_BasisFunctions d = Def("legendre", 4, 0);
  d.sNormalization = "norm_SVD";
  ecBasisFunctions b;
  b.pDef = &d;
  b.SetTimingParameters(1000.0f);
  b.Generate();
  // Four independent rows have four significant singular values, so none is dropped. The tests
  // below cover the cases where the row count shrinks.
  ASSERT_EQ(b.B.nrow(), 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(Dot(b.B, i, j), i == j ? 1.0 : 0.0, 1e-12);
}

TEST(BasisGenerate, SvdOrthonormalizationDropsDependentFunctions) {
  // Decaying so fast (exp(-100 t) over the samples t) that only the first
  // sample carries anything: the normalized functions all point the same way.
  Par_Vtx_BasisFunctions d = Def("laguerre", 8, 0, 0.0f, 0.05f);
  // The argument x becomes 200 t and the weight exp(-100 t). At t = 1 that is about 4e-44, too
  // small for the polynomial factor to make up, so the eight normalized rows are practically (1,
  // 0, 0, ...) and one direction is left.
  d.fDecay = 1e5f;
  d.sNormalization = "norm_SVD";
  ecBasisFunctions b;
  b.pDef = &d;
  b.SetTimingParameters(1000.0f);
  b.Generate();
  EXPECT_EQ(b.B.nrow(), 1);
  for (int i = 0; i < b.B.nrow(); ++i)
    for (int j = 0; j < b.B.nrow(); ++j) EXPECT_NEAR(Dot(b.B, i, j), i == j ? 1.0 : 0.0, 1e-9);
}

// Works on a matrix filled by hand, with no definition or timing. Row 1 is twice row 0 and row 2
// is independent, so the rank is 2; the return value and the new row count of B must both say so.
TEST(BasisOrthonormalize, ExactlyDependentRowsLeaveTheirRank) {
  Probe p;
  p.B.resize(3, 4);
  const double rows[3][4] = {{1, 2, 3, 4}, {2, 4, 6, 8}, {0, 1, 0, 1}};
  for (int i = 0; i < 3; ++i)
    for (int t = 0; t < 4; ++t) p.B[i][t] = rows[i][t];
  EXPECT_EQ(p.Orthonormalize(), 2);
  ASSERT_EQ(p.B.nrow(), 2);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(Dot(p.B, i, j), i == j ? 1.0 : 0.0, 1e-12);
  // Even with no threshold at all a zero singular value gives no row of zeros.
  p.B.resize(2, 3);
  // The resized matrix starts from zeros, leaving the rows (1, 0, 0) and (2, 0, 0) with singular
  // values sqrt(5) and 0.
  p.B[0][0] = 1;
  p.B[1][0] = 2;
  p.SetTheta(0.0);
  EXPECT_EQ(p.Orthonormalize(), 1);
  // The SVD fixes a singular vector only up to its sign, hence the absolute value.
  EXPECT_NEAR(std::fabs(p.B[0][0]), 1.0, 1e-12);
}

TEST(BasisOrthonormalize, FailuresAreNamed) {
  Probe p;
  p.B.resize(3, 2);
  EXPECT_EQ(ErrorOf([&] { p.Orthonormalize(); }),
            "[ecBasisFunctions::Orthonormalize] Fewer time samples than basis functions");
  // The matrix is zero after the resize, so no singular value is left to measure the others
  // against.
  p.B.resize(2, 3);
  EXPECT_EQ(ErrorOf([&] { p.Orthonormalize(); }),
            "[ecBasisFunctions::Orthonormalize] Maximum singular value is zero");
  p.B[0][0] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ErrorOf([&] { p.Orthonormalize(); }), "[ecBasisFunctions::Orthonormalize] SVD failed");
  // Resizing also clears the NaN set above. Row 0 then has length zero and cannot be scaled to
  // unit length.
  p.B.resize(2, 3);
  p.B[1][2] = 1.0;  // row 0 stays zero
  EXPECT_EQ(ErrorOf([&] { p.Normalize(); }),
            "[ecBasisFunctions::Normalize] A basis function is identically zero");
  // Timing was not set on this object, so the valid range follows from the three columns of B: t
  // runs from 0 to 2, and 2 maps to 1.0.
  EXPECT_EQ(ErrorOf([&] { p.TimeIndex_to_Neg1_Pos1(5); }),
            "[ecBasisFunctions::TimeIndex_to_Neg1_Pos1] Technical error (t<0 || t>tmax)");
  EXPECT_EQ(ErrorOf([&] { p.TimeIndex_to_Neg1_Pos1(-1); }),
            "[ecBasisFunctions::TimeIndex_to_Neg1_Pos1] Technical error (t<0 || t>tmax)");
  EXPECT_DOUBLE_EQ(p.TimeIndex_to_Neg1_Pos1(2), 1.0);
}

// Indices count from the start of the window, and -1 marks a latency outside it. A latency up to
// half a sample past the stop still belongs to the last sample: 0.1049 s is position 20.49 and
// gives 20, while 0.1051 s rounds to 21 and gives -1.
TEST(BasisIndex, RoundAndTruncateInsideTheWindow) {
  Par_Vtx_BasisFunctions d = Def("legendre", 3, 0, -0.1f, 0.1f);
  ecBasisFunctions b;
  b.pDef = &d;
  b.SetTimingParameters(100.0f);  // samples -10 .. 10, nSamp 21
  ASSERT_EQ(b.GetTotalSamples(), 21);
  EXPECT_EQ(b.GetIndexRound(-0.105f), -1);  // half a sample before the start
  EXPECT_EQ(b.GetIndexRound(-0.1f), 0);
  EXPECT_EQ(b.GetIndexRound(0.1f), 20);
  EXPECT_EQ(b.GetIndexRound(0.11f), -1);
  EXPECT_EQ(b.GetIndexRound(0.0f), 10);
  EXPECT_EQ(b.GetIndexTrunc(-0.0951f), 0);
  EXPECT_EQ(b.GetIndexRound(-0.0951f), 0);
  EXPECT_EQ(b.GetIndexRound(-0.0949f), 1);
  EXPECT_EQ(b.GetIndexTrunc(0.1049f), 20);
  EXPECT_EQ(b.GetIndexRound(0.1049f), 20);
  EXPECT_EQ(b.GetIndexRound(0.1051f), -1);
  // NaN and huge latencies have no int value, so they must be caught before the conversion and
  // give -1 as well.
  EXPECT_EQ(b.GetIndexRound(std::numeric_limits<float>::quiet_NaN()), -1);
  EXPECT_EQ(b.GetIndexTrunc(1e30f), -1);
  // Index 15 is sample -10 + 15 = 5, which at 100 Hz is 0.05 s.
  EXPECT_NEAR(b.GetLatency(15), 0.05f, 1e-6);
  EXPECT_NEAR(b.GetIndexFrac(0.0f), 10.0f, 1e-4);
}

// The timing and dTheta travel as text and nothing goes to the binary stream. The expected string
// fixes the order of the tags and the number format.
TEST(BasisCompact, SectionRoundTrip) {
  Par_Vtx_BasisFunctions d = Def("legendre", 3, 0, -0.1f, 0.5f);
  ecBasisFunctions b;
  b.pDef = &d;
  b.SetTimingParameters(1000.0f);
  b.SetTheta(1e-5);
  std::ostringstream bin, txt;
  txt.precision(2);  // the caller's formatting does not leak into the section
  b.WriteCompact(bin, txt);
  EXPECT_EQ(bin.str(), "");
  EXPECT_EQ(txt.str(),
            "<BasisFunctions><dTheta>1e-05</dTheta><fSampleRate>1000</fSampleRate><fStartLat>-0.1</"
            "fStartLat>"
            "<fStopLat>0.5</fStopLat><nSamp>601</nSamp><nStartLat>-100</nStartLat><nStopLat>500</"
            "nStopLat>"
            "</BasisFunctions>\n");
  ecXml x;
  // Another section stands in front, so the reader has to find its own by name and not by
  // position.
  x.SetText("<Kernel_Compact></Kernel_Compact>\n" + txt.str());
  ecBasisFunctions c;
  std::istringstream none;
  c.ReadCompact(none, x);
  EXPECT_EQ(c.GetTotalSamples(), 601);
  EXPECT_EQ(c.GetStartSample(), -100);
  EXPECT_EQ(c.GetStopSample(), 500);
  EXPECT_FLOAT_EQ(c.GetStartLatency(), -0.1f);
  EXPECT_FLOAT_EQ(c.GetStopLatency(), 0.5f);
  EXPECT_FLOAT_EQ(c.fSampleRate, 1000.0f);
  EXPECT_DOUBLE_EQ(c.dTheta, 1e-5);
  EXPECT_EQ(c.B.nrow(), 0);  // rebuilt by Generate, never read
}

TEST(BasisCompact, MissingOrDamagedSectionsAreRefused) {
  std::istringstream none;
  ecBasisFunctions c;
  ecXml x;
  x.SetText("<Other>1</Other>");
  EXPECT_EQ(ErrorOf([&] { c.ReadCompact(none, x); }),
            "[ecBasisFunctions::ReadCompact] <BasisFunctions> tag missing");
  // An empty section is reported the same way as an absent one.
  x.SetText("<BasisFunctions></BasisFunctions>");
  EXPECT_EQ(ErrorOf([&] { c.ReadCompact(none, x); }),
            "[ecBasisFunctions::ReadCompact] <BasisFunctions> tag missing");
  // Samples 0 to 5 make 6, not 2000000000. The count is checked against the limits before it is
  // stored, so a damaged file cannot dictate a huge size.
  x.SetText(
      "<BasisFunctions><dTheta>1e-7</dTheta><fSampleRate>1000</fSampleRate><nSamp>2000000000</"
      "nSamp>"
      "<nStartLat>0</nStartLat><nStopLat>5</nStopLat></BasisFunctions>");
  EXPECT_EQ(ErrorOf([&] { c.ReadCompact(none, x); }),
            "[ecBasisFunctions::ReadCompact] Inconsistent <BasisFunctions> timing");
  EXPECT_EQ(c.GetTotalSamples(), 0);  // nothing taken
}

TEST(BasisCopy, CopiesShareTheDefinitionAndOwnTheirMatrix) {
  Par_Vtx_BasisFunctions d = Def("legendre", 3, 0);
  ecBasisFunctions a;
  a.pDef = &d;
  a.SetTimingParameters(1000.0f);
  a.Generate();
  ecBasisFunctions b(a);
  EXPECT_EQ(b.pDef, &d);
  // P0 is exactly 1.0, so the original still holding 1.0 shows that the write to the copy went to
  // separate storage.
  b.B[0][0] = 42.0;
  EXPECT_EQ(a.B[0][0], 1.0);
  ecBasisFunctions c;
  c = a;
  EXPECT_EQ(c.B.nrow(), 3);
  EXPECT_EQ(c.sStatus, "Under construction.  Contact QRV for status.");
}

#pragma once
// The latency basis of a kernel: a matrix B whose rows are basis functions
// and whose columns are the latency samples of the kernel's window.
//
// Calling order: construct, set pDef, SetTimingParameters, SetTheta, then
// Generate (again after reading a model file: the file keeps only the timing).
// The object reads the definition and never owns or copies it.
#include <istream>
#include <ostream>
#include <string>

#include "host/ecMatrix.h"
#include "host/params/Par_Vtx_BasisFunctions.h"

class ecXml;

class ecBasisFunctions {
 public:
  ecBasisFunctions();
  // Copies share the definition (pDef) and deep-copy B.
  ecBasisFunctions(const ecBasisFunctions&) = default;
  ecBasisFunctions& operator=(const ecBasisFunctions&) = default;
  virtual ~ecBasisFunctions();

  Par_Vtx_BasisFunctions* pDef = nullptr;  // definition in use, not owned
  ecMatrix<double> B;                      // one row per function, one column per latency sample
  float fSampleRate = 0.0f;                // samples per latency unit
  int nSamp = 0;                           // nStopLat - nStartLat + 1
  float fStartLat = 0.0f;                  // start latency on the sample grid
  int nStartLat = 0;                       // start latency in samples (negative before the event)
  float fStopLat = 0.0f;
  int nStopLat = 0;
  double dTheta = 1e-7;  // relative singular-value threshold of "norm_SVD"
  std::string sStatus;   // reason of the last generator failure

  // Latency window from the definition, rounded to the sample grid (half
  // away from zero).
  void SetTimingParameters(float fRate);
  void SetTheta(double d) { dTheta = d; }
  // Fills B from the definition; throws on failure.
  void Generate();

  float GetStartLatency() const { return fStartLat; }
  float GetStopLatency() const { return fStopLat; }
  int GetStartSample() const { return nStartLat; }
  int GetEventOffset() const { return nStartLat; }
  int GetStopSample() const { return nStopLat; }
  int GetTotalSamples() const { return nSamp; }
  // Fractional sample index of a latency in the window.
  float GetIndexFrac(float fLat) const { return (fLat - fStartLat) * fSampleRate; }
  // Index rounded (truncated); -1 outside the window.
  int GetIndexRound(float fLat) const;
  int GetIndexTrunc(float fLat) const;
  float GetLatency(int i) const { return static_cast<float>(i) / fSampleRate + fStartLat; }

  // Writes B as the average file sName + "_" + the definition's name, one
  // channel "B<degree>" per function. The definition's name is made safe as
  // part of a file name (ecAvgWriter::SafeNamePart).
  void Write(const std::string& sName, bool bBinary);
  // The <BasisFunctions> timing section, one line of the text stream; the
  // binary stream receives nothing.
  void WriteCompact(std::ostream& osBinary, std::ostream& osText);
  void ReadCompact(std::istream& isBinary, ecXml& xml);

 protected:
  bool GenerateChebyshev(int iKind);
  bool GenerateLegendre();
  bool GenerateGeneralizedLaguerreFunctions();
  bool GenerateEmpirical();
  bool GenerateSinusoidal();
  bool GenerateLogSinusoidal();
  void TrimB0();
  void ApplyTapers();
  void Normalize();
  int Orthonormalize();
  double TimeIndex_to_Neg1_Pos1(int t);
  double TimeIndex_to_Semi_Infinite(int t);
  void Free();
};

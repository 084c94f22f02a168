#pragma once
// Basis-function definition: the family, latency window and normalization of
// one latency basis, found by name in the analysis parameter block. The
// second-order kernel writes nFunctions, fStartLatency, fStopLatency and
// sNormalization back into the definition it uses.
// Tagged form: element <Par_Vtx_BasisFunctions>, see host/params/ParXml.h.
#include <ostream>
#include <string>

#include "host/params/ParXml.h"

struct Par_Vtx_BasisFunctions {
  static constexpr const char* kTag = "Par_Vtx_BasisFunctions";

  std::string sName;            // identifier; appended to basis file names
  std::string sType;            // "chebyshev1", "chebyshev2", "empirical", "laguerre", "legendre",
                                // "logsinusoidal", "sinusoidal"
  float fStartLatency = 0;      // requested window start (s)
  float fStopLatency = 0;       // requested window end (s)
  bool bRangeFromData = false;  // second-order sigma window from the observed separations
  bool bLogShift = false;       // handed to the parameterized average
  float fKappaThresh = 0;       // handed to the parameterized average
  bool bSetKfromB = false;      // polynomial term count taken from nFunctions
  int nFunctions = 0;           // basis functions kept
  int nDegree0 = 0;             // lowest degree kept
  float fAlpha = 0;             // generalized Laguerre alpha
  float fDecay = 0;             // Laguerre decay rate (per s)
  std::string sNormalization;   // "norm_only", "norm_SVD", anything else: none
  float fThetaCR = 0;           // condition-ratio threshold of the parameterized average
  float fThetaSNR = 0;          // SNR threshold of the parameterized average

  bool WriteXml(std::ostream& os) const;
  bool ReadXml(ecXml& xml, bool bContent = false);

  bool operator==(const Par_Vtx_BasisFunctions&) const = default;

  static constexpr auto Fields() {
    using R = Par_Vtx_BasisFunctions;
    using ParXml::MakeField;
    return std::make_tuple(
        MakeField("sName", &R::sName), MakeField("sType", &R::sType),
        MakeField("fStartLatency", &R::fStartLatency), MakeField("fStopLatency", &R::fStopLatency),
        MakeField("bRangeFromData", &R::bRangeFromData), MakeField("bLogShift", &R::bLogShift),
        MakeField("fKappaThresh", &R::fKappaThresh), MakeField("bSetKfromB", &R::bSetKfromB),
        MakeField("nFunctions", &R::nFunctions), MakeField("nDegree0", &R::nDegree0),
        MakeField("fAlpha", &R::fAlpha), MakeField("fDecay", &R::fDecay),
        MakeField("sNormalization", &R::sNormalization), MakeField("fThetaCR", &R::fThetaCR),
        MakeField("fThetaSNR", &R::fThetaSNR));
  }
};

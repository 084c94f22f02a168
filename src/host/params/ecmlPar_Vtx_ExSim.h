#pragma once
// Parameter block of the kernel comparison and its random-correlation null
// distribution: where the model files and outputs live, which task to run,
// the slice-spacing rules and sizes of the null distribution, and the event
// separations at which second-order kernels are compared.
// Tagged form: element <ecmlPar_Vtx_ExSim>, see host/params/ParXml.h; the
// comparison summary embeds it through WriteXml.
#include <ostream>
#include <string>
#include <vector>

#include "host/params/ParXml.h"

struct ecmlPar_Vtx_ExSim {
  static constexpr const char* kTag = "ecmlPar_Vtx_ExSim";

  std::string sPath;    // directory prefix of the model files and all outputs
  std::string sTask;    // "RndCorrGenerate", "RndCorrTest", anything else: model comparison
  std::string sModel1;  // model file names after sPath
  std::string sModel2;
  std::string sOutput;  // base name of the comparison outputs after sPath
  bool bDetrendAndBaseline = false;
  float fMinBetween = 0;       // minimum time between the two slices, s
  float fMinToEvt = 0;         // minimum time between a slice and any event, s
  int nRndCorr = 0;            // random correlations to generate
  int nRndCorrMaxN = 0;        // group maxima
  std::vector<float> vfSigma;  // separations (s) at which second-order kernels are compared

  bool WriteXml(std::ostream& os) const;
  bool ReadXml(ecXml& xml, bool bContent = false);

  bool operator==(const ecmlPar_Vtx_ExSim&) const = default;

  static constexpr auto Fields() {
    using R = ecmlPar_Vtx_ExSim;
    using ParXml::MakeField;
    return std::make_tuple(
        MakeField("sPath", &R::sPath), MakeField("sTask", &R::sTask),
        MakeField("sModel1", &R::sModel1), MakeField("sModel2", &R::sModel2),
        MakeField("sOutput", &R::sOutput),
        MakeField("bDetrendAndBaseline", &R::bDetrendAndBaseline),
        MakeField("fMinBetween", &R::fMinBetween), MakeField("fMinToEvt", &R::fMinToEvt),
        MakeField("nRndCorr", &R::nRndCorr), MakeField("nRndCorrMaxN", &R::nRndCorrMaxN),
        MakeField("vfSigma", &R::vfSigma));
  }
};

#pragma once
// Analysis parameter block of the event-related Volterra model: output
// names, data buffering, estimation settings, the channels to model and the
// records of input variables, basis-function definitions and kernels.
// Kernels refer to input variables and basis functions by name; the index
// functions resolve those names.
// Tagged form: element <ecmlPar_Vtx_VolterraK> holding the scalar fields and
// the lists <vsChannel>, <vInputVariable>, <vBasisFunctions> and <vKernel>
// (one sub-record element each), see host/params/ParXml.h. The model file
// stores exactly this element.
#include <ostream>
#include <string>
#include <vector>

#include "host/params/ParXml.h"
#include "host/params/Par_Vtx_BasisFunctions.h"
#include "host/params/Par_Vtx_InputVariable.h"
#include "host/params/Par_Vtx_Kernel.h"

struct ecmlPar_Vtx_VolterraK {
  static constexpr const char* kTag = "ecmlPar_Vtx_VolterraK";

  std::string sOutputDir;     // first part of every output file name
  std::string sOutputName;    // second part of every output file name
  std::string sLB_Weighting;  // latency-basis weighting handed to every kernel
  float fPadding = 0;         // padding of usable data, s
  int nMaxMB_Buff = 650;      // data buffer, megabytes (the data store's own default)
  int nMaxMB_Read = 100;      // largest single read, megabytes (the data store's own default)
  int nRepl = 0;              // replications of the randomization test
  bool bSubtractModel = false;
  bool bKappaWeighting = false;
  bool bLatReduceAPriori = false;
  bool bUseAlignedBasisFunctions = false;
  bool bWriteInitialBasis = false;
  double dTheta = 1e-7;         // relative singular-value threshold (the basis' own default)
  float fCriterionFDM = 0.05f;  // convergence criterion (the kernels' own default)
  float fReconLevel = 0;
  std::vector<std::string> vsChannel;  // channels to model; empty: all
  std::vector<Par_Vtx_InputVariable> vInputVariable;
  std::vector<Par_Vtx_BasisFunctions> vBasisFunctions;
  std::vector<Par_Vtx_Kernel> vKernel;

  // Index of the first record with that sName; an unknown name throws an
  // ecError that names it.
  int InputVariableIndex(const std::string& sName) const;
  int BasisFunctionsIndex(const std::string& sName) const;

  bool WriteXml(std::ostream& os) const;
  // bContent false: the block is the next <ecmlPar_Vtx_VolterraK> element
  // after the reader's position (false and defaults when there is none);
  // true: the reader holds the block's content.
  bool ReadXml(ecXml& xml, bool bContent = false);

  bool operator==(const ecmlPar_Vtx_VolterraK&) const = default;

  static constexpr auto Fields() {
    using R = ecmlPar_Vtx_VolterraK;
    using ParXml::MakeField;
    return std::make_tuple(
        MakeField("sOutputDir", &R::sOutputDir), MakeField("sOutputName", &R::sOutputName),
        MakeField("sLB_Weighting", &R::sLB_Weighting), MakeField("fPadding", &R::fPadding),
        MakeField("nMaxMB_Buff", &R::nMaxMB_Buff), MakeField("nMaxMB_Read", &R::nMaxMB_Read),
        MakeField("nRepl", &R::nRepl), MakeField("bSubtractModel", &R::bSubtractModel),
        MakeField("bKappaWeighting", &R::bKappaWeighting),
        MakeField("bLatReduceAPriori", &R::bLatReduceAPriori),
        MakeField("bUseAlignedBasisFunctions", &R::bUseAlignedBasisFunctions),
        MakeField("bWriteInitialBasis", &R::bWriteInitialBasis), MakeField("dTheta", &R::dTheta),
        MakeField("fCriterionFDM", &R::fCriterionFDM), MakeField("fReconLevel", &R::fReconLevel),
        MakeField("vsChannel", &R::vsChannel), MakeField("vInputVariable", &R::vInputVariable),
        MakeField("vBasisFunctions", &R::vBasisFunctions), MakeField("vKernel", &R::vKernel));
  }
};

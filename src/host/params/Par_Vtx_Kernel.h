#pragma once
// Kernel record: one kernel of the model, with its stage, order, input
// variables and basis-function definitions (by name), and for a second-order
// kernel the surface-file organization and the anchor fraction vfAnchor[0].
// Tagged form: element <Par_Vtx_Kernel>, see host/params/ParXml.h.
#include <ostream>
#include <string>
#include <vector>

#include "host/params/ParXml.h"

struct Par_Vtx_Kernel {
  static constexpr const char* kTag = "Par_Vtx_Kernel";

  std::string sName;       // identifier; part of every file name the kernel writes
  int nStage = 0;          // estimation stage; 0 or less: the kernel is not built
  int nOrder = 0;          // 1 or 2
  std::string sWriteMode;  // second-order surface file organization
  std::vector<std::string> vsInputVariable;   // one name per order
  std::vector<std::string> vsBasisFunctions;  // one name per order
  std::vector<float> vfAnchor;                // [0]: anchor fraction of a pair

  Par_Vtx_Kernel() = default;
  Par_Vtx_Kernel(const Par_Vtx_Kernel&) = default;
  Par_Vtx_Kernel(Par_Vtx_Kernel&&) = default;
  Par_Vtx_Kernel& operator=(const Par_Vtx_Kernel&) = default;
  Par_Vtx_Kernel& operator=(Par_Vtx_Kernel&&) = default;
  virtual ~Par_Vtx_Kernel() = default;

  bool WriteXml(std::ostream& os) const;
  bool ReadXml(ecXml& xml, bool bContent = false);

  bool operator==(const Par_Vtx_Kernel&) const = default;

  static constexpr auto Fields() {
    using R = Par_Vtx_Kernel;
    using ParXml::MakeField;
    return std::make_tuple(MakeField("sName", &R::sName), MakeField("nStage", &R::nStage),
                           MakeField("nOrder", &R::nOrder), MakeField("sWriteMode", &R::sWriteMode),
                           MakeField("vsInputVariable", &R::vsInputVariable),
                           MakeField("vsBasisFunctions", &R::vsBasisFunctions),
                           MakeField("vfAnchor", &R::vfAnchor));
  }
};

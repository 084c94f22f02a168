#pragma once
// One stimulus-onset-asynchrony distribution of the sequence generator.
// sType: "constant" (fConstant), "uniform" (fMin..fMax), "poisson" (fLambda,
// fMin, fMax), "gaussian" (fMean, fSD, fMin, fMax), "uniform_log" and
// "gaussian_log" (the same on a log scale of base fLogBase and scale
// fLogScale). Times in seconds.
// Tagged form: element <Par_Vtx_SOADist>, see host/params/ParXml.h.
#include <ostream>
#include <string>

#include "host/params/ParXml.h"

struct Par_Vtx_SOADist {
  static constexpr const char* kTag = "Par_Vtx_SOADist";

  std::string sName;
  std::string sType;
  float fLambda = 0;
  float fMin = 0;
  float fMax = 0;
  float fLogBase = 0;
  float fLogScale = 0;
  float fMean = 0;
  float fSD = 0;
  float fConstant = 0;

  bool WriteXml(std::ostream& os) const;
  bool ReadXml(ecXml& xml, bool bContent = false);

  bool operator==(const Par_Vtx_SOADist&) const = default;

  static constexpr auto Fields() {
    using R = Par_Vtx_SOADist;
    using ParXml::MakeField;
    return std::make_tuple(MakeField("sName", &R::sName), MakeField("sType", &R::sType),
                           MakeField("fLambda", &R::fLambda), MakeField("fMin", &R::fMin),
                           MakeField("fMax", &R::fMax), MakeField("fLogBase", &R::fLogBase),
                           MakeField("fLogScale", &R::fLogScale), MakeField("fMean", &R::fMean),
                           MakeField("fSD", &R::fSD), MakeField("fConstant", &R::fConstant));
  }
};

inline bool Par_Vtx_SOADist::WriteXml(std::ostream& os) const {
  return ParXml::WriteRecord(os, *this);
}
inline bool Par_Vtx_SOADist::ReadXml(ecXml& xml, bool bContent) {
  return ParXml::ReadRecord(xml, *this, bContent);
}

/*
 * Builds sample parameter records, turns them to and from XML text, and compares them field by
 * field. The comparisons walk the tuple of member pointers from a record's Fields(), descend into
 * vectors of records, and extend a path string so that a failure names the exact member. A typical
 * round trip takes a sample from Filled, passes it through ToText and FromText, and hands both
 * records to ExpectSameFields. ExpectEveryFieldSet guards the samples themselves: a field left at
 * its default could get lost without any comparison noticing.
 */
#pragma once
// Records filled with non-default values in every field, and field-by-field
// checks that walk the records' field tables.
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/ecXml.h"
#include "host/params/ParXml.h"
#include "host/params/Par_Vtx_BasisFunctions.h"
#include "host/params/Par_Vtx_EventType.h"
#include "host/params/Par_Vtx_InputVariable.h"
#include "host/params/Par_Vtx_Kernel.h"
#include "host/params/Par_Vtx_S3Gen.h"
#include "host/params/Par_Vtx_SOADist.h"
#include "host/params/Par_Vtx_Trial.h"
#include "host/params/ecChannelGroup.h"
#include "host/params/ecChannelGroupingScheme.h"
#include "host/params/ecmlPar_Vtx_ExSim.h"
#include "host/params/ecmlPar_Vtx_VolterraK.h"
#include "host/params/ecmlResults_Vtx_VolterraK.h"

namespace params_test {

// Tells vectors from other field types at compile time, so the comparisons below can choose their
// branch with if constexpr.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// A failed write is recorded but does not stop the test; whatever text was produced is still
// returned.
template <class T>
std::string ToText(const T& rec) {
  std::ostringstream os;
  EXPECT_TRUE(rec.WriteXml(os));
  return os.str();
}

// The result of ReadXml is passed back unchecked, so callers must test it themselves.
template <class T>
bool FromText(const std::string& sText, T& rec, bool bContent = false) {
  ecXml xml;
  xml.SetText(sText);
  return rec.ReadXml(xml, bContent);
}

// Declared ahead because it and ExpectSameValue call each other for nested records.
template <ParXml::Record T>
void ExpectSameFields(const T& a, const T& b, const std::string& sPath);

template <class V>
void ExpectSameValue(const V& a, const V& b, const std::string& sPath) {
  if constexpr (ParXml::Record<V>) {
    ExpectSameFields(a, b, sPath);
  } else if constexpr (IsVector<V>::value) {
    // Stops before the loop when lengths differ, since indexing b by a's size could run past its
    // end.
    ASSERT_EQ(a.size(), b.size()) << sPath;
    for (size_t i = 0; i < a.size(); ++i)
      ExpectSameValue(a[i], b[i], sPath + "[" + std::to_string(i) + "]");
  } else {
    // Floats are compared exactly: the text must carry enough digits to give back the same value.
    EXPECT_EQ(a, b) << sPath;
  }
}

template <ParXml::Record T>
void ExpectSameFields(const T& a, const T& b, const std::string& sPath) {
  // The fold visits the fields in table order. A nested mismatch is reported with a path such as
  // ".vKernel[1].sName" after the caller's prefix.
  std::apply(
      [&](const auto&... f) {
        (ExpectSameValue(a.*(f.pMember), b.*(f.pMember), sPath + "." + f.sName), ...);
      },
      T::Fields());
}

// Every field (and every field of every listed sub-record) differs from the
// default, so a field lost anywhere on a round trip shows.
template <ParXml::Record T>
void ExpectEveryFieldSet(const T& rec, const std::string& sPath) {
  const T def{};
  auto one = [&](const auto& f) {
    const auto& v = rec.*(f.pMember);
    EXPECT_NE(v, def.*(f.pMember)) << sPath << "." << f.sName << " is left at its default";
    using V = std::remove_cvref_t<decltype(v)>;
    // Only vectors of records are entered. Elements of plain vectors are not checked one by one,
    // which is why a sample list may contain an empty string.
    if constexpr (IsVector<V>::value) {
      if constexpr (ParXml::Record<typename V::value_type>)
        for (size_t i = 0; i < v.size(); ++i)
          ExpectEveryFieldSet(v[i], sPath + "." + f.sName + "[" + std::to_string(i) + "]");
    }
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, T::Fields());
}

// Every field equals either the default or the given record's value.
template <ParXml::Record T>
void ExpectEachFieldDefaultOr(const T& got, const T& full, const std::string& sPath) {
  // Fields are judged independently, so any mixture of default and full values passes, while a
  // value that matches neither fails.
  const T def{};
  auto one = [&](const auto& f) {
    const auto& v = got.*(f.pMember);
    EXPECT_TRUE(v == def.*(f.pMember) || v == full.*(f.pMember)) << sPath << "." << f.sName;
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, T::Fields());
}

// Texts that need escaping, blanks at the ends, and a literal entity.
inline std::string Tricky(const std::string& s) { return " " + s + " <a&b> &lt; "; }

// Only declared, so asking for a record type that has no specialization fails at link time instead
// of giving an empty sample.
template <class T>
T Filled();

template <>
inline Par_Vtx_InputVariable Filled() {
  Par_Vtx_InputVariable r;
  r.sName = Tricky("Blink");
  r.sKind = "channel";
  r.sEventNames = "Std*, Dev*";
  r.sChannel = "EOG<1>";
  r.fBaseline = 0.123456789f;
  r.fGap = -0.004f;
  // A third has no finite decimal form, and the next values lie near the top of the float range
  // and far down at 1e-30; shortened or fixed-point output would change them.
  r.fSignal = 1.0f / 3.0f;
  r.fThreshold = 3.4028235e38f;
  r.fDeadTime = 1e-30f;
  r.bDetect = true;
  // The default is true, so false is the value that shows a loss.
  r.bPositiveThreshold = false;
  r.bReview = true;
  return r;
}

template <>
inline Par_Vtx_BasisFunctions Filled() {
  Par_Vtx_BasisFunctions r;
  r.sName = Tricky("Lat");
  r.sType = "laguerre";
  r.fStartLatency = -0.1f;
  r.fStopLatency = 0.7f;
  r.bRangeFromData = true;
  r.bLogShift = true;
  r.fKappaThresh = 0.25f;
  r.bSetKfromB = true;
  // The two ends of the int range show any narrowing or sign error in the conversion.
  r.nFunctions = INT_MAX;
  r.nDegree0 = INT_MIN;
  r.fAlpha = -0.5f;
  r.fDecay = 12.75f;
  r.sNormalization = "norm_SVD";
  r.fThetaCR = 1e-6f;
  r.fThetaSNR = 2.5f;
  return r;
}

template <>
inline Par_Vtx_Kernel Filled() {
  Par_Vtx_Kernel r;
  r.sName = Tricky("K12");
  r.nStage = 2;
  r.nOrder = -2;
  r.sWriteMode = "sigma";
  // The empty last entry must survive as an element, keeping the list at three.
  r.vsInputVariable = {"Std", Tricky("Dev"), ""};
  r.vsBasisFunctions = {"Sigma", "Lambda"};
  r.vfAnchor = {0.5f, -1.0f / 7.0f};
  return r;
}

template <>
inline ecmlPar_Vtx_VolterraK Filled() {
  ecmlPar_Vtx_VolterraK r;
  r.sOutputDir = "/data/out dir/";
  r.sOutputName = Tricky("run");
  r.sLB_Weighting = "kappa";
  r.fPadding = 0.35f;
  r.nMaxMB_Buff = 12;
  r.nMaxMB_Read = 3;
  r.nRepl = 200;
  r.bSubtractModel = true;
  r.bKappaWeighting = true;
  r.bLatReduceAPriori = true;
  r.bUseAlignedBasisFunctions = true;
  r.bWriteInitialBasis = true;
  // A double with more significant digits than a float holds, so passing it through a float would
  // show.
  r.dTheta = 1.0 / 3.0 * 1e-9;
  r.fCriterionFDM = 0.0125f;
  r.fReconLevel = 0.9f;
  r.vsChannel = {"Fz", "Cz", Tricky("Pz")};
  Par_Vtx_InputVariable iv2 = Filled<Par_Vtx_InputVariable>();
  iv2.sName = "Dev";
  iv2.fGap = 2.0f;
  // The second entry has a plain name so that lookups can expect "Dev" at index 1; "Sigma" does
  // the same for the basis functions below.
  r.vInputVariable = {Filled<Par_Vtx_InputVariable>(), iv2};
  Par_Vtx_BasisFunctions bf2 = Filled<Par_Vtx_BasisFunctions>();
  bf2.sName = "Sigma";
  bf2.nFunctions = 5;
  r.vBasisFunctions = {Filled<Par_Vtx_BasisFunctions>(), bf2};
  Par_Vtx_Kernel k2 = Filled<Par_Vtx_Kernel>();
  k2.sName = "K1";
  k2.nOrder = 1;
  // The first and third kernels are equal, so a reader that merged duplicates would lose one.
  r.vKernel = {Filled<Par_Vtx_Kernel>(), k2, Filled<Par_Vtx_Kernel>()};
  return r;
}

template <>
inline ecmlPar_Vtx_ExSim Filled() {
  ecmlPar_Vtx_ExSim r;
  // The path ends in a backslash, right before the closing tag in the text, and must come back
  // unchanged.
  r.sPath = "C:\\models\\";
  r.sTask = "RndCorrTest";
  r.sModel1 = Tricky("m1");
  r.sModel2 = "m2";
  r.sOutput = "cmp";
  r.bDetrendAndBaseline = true;
  r.fMinBetween = 1.5f;
  r.fMinToEvt = 2.0f;
  r.nRndCorr = 10000;
  r.nRndCorrMaxN = 500;
  r.vfSigma = {0.1f, 0.25f, 0.333333343f};
  return r;
}

template <>
inline Par_Vtx_EventType Filled() {
  Par_Vtx_EventType r;
  r.sName = Tricky("A");
  r.sTrial = "trialA";
  // The same name as the sample distribution, so the two fit together inside the generator sample.
  r.sSOADist = "fast";
  return r;
}

template <>
inline Par_Vtx_SOADist Filled() {
  Par_Vtx_SOADist r;
  r.sName = "fast";
  r.sType = "gaussian_log";
  r.fLambda = 1.25f;
  r.fMin = 0.2f;
  r.fMax = 2.0f;
  r.fLogBase = 10.0f;
  r.fLogScale = 0.5f;
  r.fMean = 0.8f;
  r.fSD = 0.1f;
  r.fConstant = 1.5f;
  return r;
}

template <>
inline Par_Vtx_Trial Filled() {
  Par_Vtx_Trial r;
  r.sName = Tricky("t1");
  return r;
}

template <>
inline Par_Vtx_S3Gen Filled() {
  Par_Vtx_S3Gen r;
  r.nSeed = 12345;
  r.sFileBase = "C:\\data\\run1";
  r.fMaxDuration = 600.5f;
  r.bUseDuration = true;
  r.nMaxEvents = 42;
  r.fSOAOffset = 0.2f;
  r.fSampleRate = 250.0f;
  Par_Vtx_Trial t2 = Filled<Par_Vtx_Trial>();
  t2.sName = "t2";
  r.vTrial = {Filled<Par_Vtx_Trial>(), t2};
  Par_Vtx_SOADist d2 = Filled<Par_Vtx_SOADist>();
  d2.sName = "slow";
  d2.sType = "constant";
  r.vSOADist = {Filled<Par_Vtx_SOADist>(), d2};
  Par_Vtx_EventType e2 = Filled<Par_Vtx_EventType>();
  e2.sName = "B";
  e2.sSOADist = "slow";
  // Two event types, each naming one of the two distributions above, match the two entries per row
  // in the tables below.
  r.vEventType = {Filled<Par_Vtx_EventType>(), e2};
  r.pfInitialCum = {0.3f, 1.0f};
  // Each row is cumulative: it does not decrease, and it ends at 1. As a vector of vectors it also
  // takes the comparison through two levels of nesting.
  r.p2fTransitionCum = {{0.1f, 0.7f}, {1.0f, 1.0f}};
  return r;
}

template <>
inline ecChannelGroup Filled() {
  ecChannelGroup r;
  r.sName = Tricky("frontal");
  r.vsChannel = {"Fz", "F3", "F4"};
  return r;
}

template <>
inline ecChannelGroupingScheme Filled() {
  ecChannelGroupingScheme r;
  ecChannelGroup g2;
  g2.sName = "parietal";
  g2.vsChannel = {"Pz"};
  // Two groups with different channel counts, so channels that slipped from one group to the other
  // would show.
  r.vGroup = {Filled<ecChannelGroup>(), g2};
  return r;
}

template <>
inline ecmlResults_Vtx_VolterraK Filled() {
  // Returned as constructed; unlike the other samples, no field is given a value here.
  return {};
}

}  // namespace params_test

#pragma once
// Parameter record of the stimulus sequence generator: seed, stopping rule,
// export settings, trials, SOA distributions, event types (the states of a
// first-order Markov chain) and the chain's cumulative probabilities.
//
// pfInitialCum[j]: cumulative probability that the first event has type j
// (one entry per event type). p2fTransitionCum[j][c]: cumulative probability
// of a next type j after current type c; for every c the values over j rise
// to 1. Both are held as vectors (indexed exactly like arrays); a record read
// from text holds what the text gives, so users check the shapes with
// ChainShapeProblem before indexing.
// Tagged form: element <Par_Vtx_S3Gen>; pfInitialCum as <item> list,
// p2fTransitionCum as one <row> of <item>s per next type j, see
// host/params/ParXml.h.
#include <ostream>
#include <string>
#include <vector>

#include "host/params/ParXml.h"
#include "host/params/Par_Vtx_EventType.h"
#include "host/params/Par_Vtx_SOADist.h"
#include "host/params/Par_Vtx_Trial.h"

struct Par_Vtx_S3Gen {
  static constexpr const char* kTag = "Par_Vtx_S3Gen";

  int nSeed = 0;
  std::string sFileBase;      // path and base name of every output file
  float fMaxDuration = 0;     // s; stop when the SOA sum reaches it (bUseDuration)
  bool bUseDuration = false;  // stop by duration (true) or by number of events
  int nMaxEvents = 0;         // stop when the sequence holds this many events
  float fSOAOffset = 0;       // subtracted from every SOA in the spreadsheet export, s
  float fSampleRate = 0;      // Hz, for the event-file export
  std::vector<Par_Vtx_Trial> vTrial;
  std::vector<Par_Vtx_SOADist> vSOADist;
  std::vector<Par_Vtx_EventType> vEventType;
  std::vector<float> pfInitialCum;                   // [type]
  std::vector<std::vector<float>> p2fTransitionCum;  // [next type][current type]

  // Empty when pfInitialCum has one entry per event type and
  // p2fTransitionCum is square over the event types; otherwise what is wrong.
  std::string ChainShapeProblem() const;

  bool WriteXml(std::ostream& os) const;
  bool ReadXml(ecXml& xml, bool bContent = false);

  bool operator==(const Par_Vtx_S3Gen&) const = default;

  static constexpr auto Fields() {
    using R = Par_Vtx_S3Gen;
    using ParXml::MakeField;
    return std::make_tuple(
        MakeField("nSeed", &R::nSeed), MakeField("sFileBase", &R::sFileBase),
        MakeField("fMaxDuration", &R::fMaxDuration), MakeField("bUseDuration", &R::bUseDuration),
        MakeField("nMaxEvents", &R::nMaxEvents), MakeField("fSOAOffset", &R::fSOAOffset),
        MakeField("fSampleRate", &R::fSampleRate), MakeField("vTrial", &R::vTrial),
        MakeField("vSOADist", &R::vSOADist), MakeField("vEventType", &R::vEventType),
        MakeField("pfInitialCum", &R::pfInitialCum),
        MakeField("p2fTransitionCum", &R::p2fTransitionCum));
  }
};

#pragma once
// Stimulus sequence generator: event types follow a first-order Markov chain,
// and the stimulus onset asynchrony (SOA) after each event is drawn from the
// distribution of that event's type. A sequence can be turned into a host
// event list, read back from its event-list text, and exported for stimulus
// presentation software.
//
// The host owns the parameter record and attaches it through pPar before
// calling any operation.
#include <string>
#include <vector>

#include "host/ecEventList.h"
#include "host/ecRandom.h"
#include "host/params/Par_Vtx_S3Gen.h"
#include "sequence/Vtx_Event.h"

class ecVtx_S3Gen {
 public:
  // Upper bound on the length of a generated sequence. A stop condition that
  // is never met (SOAs of zero with a duration limit, say) fails here instead
  // of filling memory; no experiment comes near it.
  static constexpr int kMaxSequenceEvents = 1000000;

  ecVtx_S3Gen() = default;
  ecVtx_S3Gen(const ecVtx_S3Gen&) = default;
  ecVtx_S3Gen& operator=(const ecVtx_S3Gen&) = default;
  virtual ~ecVtx_S3Gen() = default;

  // Replaces vEvent by a new sequence drawn with the seed nSeed and sets
  // fDuration to the sum of its SOAs. It always holds at least two events.
  void GenerateEvents();
  // One SOA (seconds) for an event of type iType, from the distribution the
  // type names.
  float GenerateSOA(int iType);
  // Fills the list from vEvent: the first event 5 s in, each later one an SOA
  // after its predecessor, at the list's own sampling rate. Returns the time
  // after the last SOA.
  float Make_ecEventList(ecEventList* pEventList);
  // Replaces vEvent by the events of an event-list text (as WriteEvents writes
  // it). fDuration is left as it was.
  void ReadEventList(const std::string& sFile);

  // Exports; every file is named sFileBase plus a fixed suffix.
  void WriteEvents();           // ".EventList.txt"
  void WriteVEXA_evt();         // ".evt", the host event file
  void WritePresentationPCL();  // ".EventList.pcl" script and ".sce" scenario skeleton
  void WriteSuperLabCSV();      // ".CSV.txt", SOAs in milliseconds

  Par_Vtx_S3Gen* pPar = nullptr;  // not owned
  std::vector<Vtx_Event> vEvent;
  ecRandom Random;
  float fDuration = 0;

 protected:
  // Truncates toward zero into an int; false when the value lies outside the
  // int range (or is not a number), where the conversion is undefined.
  static bool ToSample(double dValue, int& iSample);
  // The name of event type iType; throws with the caller's prefix when the
  // index has no event-type record.
  const std::string& TypeName(int iType, const std::string& sPrefix) const;
};

#pragma once
// Input-variable record: one named input of the model, either the events of
// the event list that it accepts by name, or a channel variable whose events
// are detected on a data channel by a running-mean threshold detector.
//
// Which events a variable accepts (SelectEvent):
// - sEventNames empty (or holding only blanks and commas): events named
//   exactly like sName;
// - otherwise the comma-separated list sEventNames: an event is accepted when
//   its name matches one item. Blanks around items are ignored, an item may
//   use '*' for any run of characters (also none), e.g. "Std*, Dev*"; all
//   other characters match themselves, case-sensitively. Names holding a
//   comma cannot be listed.
// - a channel variable (sKind "channel") always accepts, besides these, the
//   events its detector creates, which carry the name sName.
// Tagged form: element <Par_Vtx_InputVariable>, see host/params/ParXml.h.
#include <ostream>
#include <string>
#include <string_view>

#include "host/params/ParXml.h"

class ecEvent;
class ecXml;

struct Par_Vtx_InputVariable {
  static constexpr const char* kTag = "Par_Vtx_InputVariable";

  std::string sName;               // identifier; name of every detected event
  std::string sKind;               // "channel" for a channel variable, else an event variable
  std::string sEventNames;         // accepted event names (see above)
  std::string sChannel;            // label of the detection channel
  float fBaseline = 0;             // baseline window, s
  float fGap = 0;                  // gap term of the lead between the windows, s
  float fSignal = 0;               // signal window, s
  float fThreshold = 0;            // signal mean minus baseline mean needed, data units
  float fDeadTime = 0;             // minimum spacing of detections, s
  bool bDetect = false;            // detect channel events
  bool bPositiveThreshold = true;  // only the positive sense is supported
  bool bReview = false;            // stop after detection so the analyst can review

  bool IsChannelVariable() const { return sKind == "channel"; }
  bool SelectEvent(const std::string& sEventName) const;
  bool SelectEvent(const ecEvent& event) const;

  bool WriteXml(std::ostream& os) const;
  bool ReadXml(ecXml& xml, bool bContent = false);

  bool operator==(const Par_Vtx_InputVariable&) const = default;

  static constexpr auto Fields() {
    using R = Par_Vtx_InputVariable;
    using ParXml::MakeField;
    return std::make_tuple(
        MakeField("sName", &R::sName), MakeField("sKind", &R::sKind),
        MakeField("sEventNames", &R::sEventNames), MakeField("sChannel", &R::sChannel),
        MakeField("fBaseline", &R::fBaseline), MakeField("fGap", &R::fGap),
        MakeField("fSignal", &R::fSignal), MakeField("fThreshold", &R::fThreshold),
        MakeField("fDeadTime", &R::fDeadTime), MakeField("bDetect", &R::bDetect),
        MakeField("bPositiveThreshold", &R::bPositiveThreshold), MakeField("bReview", &R::bReview));
  }
};

// Whether `sName` matches `sPattern`, in which '*' stands for any run of
// characters; every other character matches itself.
bool ecWildcardMatch(std::string_view sPattern, std::string_view sName);

/*
 * Decides which events an input variable accepts and passes its tagged form to the ParXml
 * templates. SelectEvent splits the name list at commas and tries each item with ecWildcardMatch
 * until one matches.
 */
#include "host/params/Par_Vtx_InputVariable.h"

#include "host/ecEvent.h"

bool ecWildcardMatch(std::string_view sPattern, std::string_view sName) {
  // Greedy walk that returns to the last '*' on a mismatch: linear in the
  // common case, never recursive.
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, starName = 0;
  while (n < sName.size()) {
    // Tested before plain equality, so a '*' in the pattern is a wildcard even where the name
    // holds a '*'.
    if (p < sPattern.size() && sPattern[p] == '*') {
      star = p++;
      starName = n;
    } else if (p < sPattern.size() && sPattern[p] == sName[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Lets the last '*' take one more character and retries. "*ab" on "aab" first fails at the
      // second 'a', then matches with '*' standing for "a".
      p = star + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (p < sPattern.size() && sPattern[p] == '*') ++p;
  return p == sPattern.size();
}

bool Par_Vtx_InputVariable::SelectEvent(const std::string& sEventName) const {
  if (IsChannelVariable() && sEventName == sName) return true;
  bool bAnyItem = false;
  std::string_view list = sEventNames;
  while (true) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    const size_t b = item.find_first_not_of(" \t");
    if (b != std::string_view::npos) {
      item = item.substr(b, item.find_last_not_of(" \t") - b + 1);
      bAnyItem = true;
      if (ecWildcardMatch(item, sEventName)) return true;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // The variable's own name counts only when the list held no item: " , " falls back to sName,
  // "Std*" does not.
  return !bAnyItem && sEventName == sName;
}

bool Par_Vtx_InputVariable::SelectEvent(const ecEvent& event) const {
  return SelectEvent(event.GetEventName());
}

bool Par_Vtx_InputVariable::WriteXml(std::ostream& os) const {
  return ParXml::WriteRecord(os, *this);
}

bool Par_Vtx_InputVariable::ReadXml(ecXml& xml, bool bContent) {
  return ParXml::ReadRecord(xml, *this, bContent);
}

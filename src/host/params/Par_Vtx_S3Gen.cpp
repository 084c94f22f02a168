/*
 * Forwards XML writing and reading to ParXml and checks that the chain tables fit the event types,
 * returning text for the first mismatch found.
 */
#include "host/params/Par_Vtx_S3Gen.h"

std::string Par_Vtx_S3Gen::ChainShapeProblem() const {
  const size_t n = vEventType.size();
  if (pfInitialCum.size() != n)
    return "pfInitialCum holds " + std::to_string(pfInitialCum.size()) + " values for " +
           std::to_string(n) + " event types";
  if (p2fTransitionCum.size() != n)
    return "p2fTransitionCum holds " + std::to_string(p2fTransitionCum.size()) + " rows for " +
           std::to_string(n) + " event types";
  // With 3 event types, rows of 3, 2 and 3 values return the message for row 1.
  for (size_t j = 0; j < n; ++j)
    if (p2fTransitionCum[j].size() != n)
      return "p2fTransitionCum row " + std::to_string(j) + " holds " +
             std::to_string(p2fTransitionCum[j].size()) + " values for " + std::to_string(n) +
             " event types";
  return {};
}

bool Par_Vtx_S3Gen::WriteXml(std::ostream& os) const { return ParXml::WriteRecord(os, *this); }

bool Par_Vtx_S3Gen::ReadXml(ecXml& xml, bool bContent) {
  return ParXml::ReadRecord(xml, *this, bContent);
}

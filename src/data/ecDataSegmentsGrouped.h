#pragma once
// A data store whose channels are selected by name, group by group, from a
// channel grouping scheme. Store channels hold group 0's channels in the
// group's order, then group 1's, and so on; a name listed in two groups
// occupies two store channels.
#include <string>
#include <vector>

#include "data/ecDataSegments.h"
#include "host/params/ecChannelGroupingScheme.h"

struct ecDataSegmentsGrouped : public ecDataSegments {
  ecDataSegmentsGrouped();
  ~ecDataSegmentsGrouped() override;
  ecDataSegmentsGrouped(const ecDataSegmentsGrouped&) = delete;
  ecDataSegmentsGrouped& operator=(const ecDataSegmentsGrouped&) = delete;

  using ecDataSegments::GetData;

  // Resolves every group's channel names on the run's working data (exact,
  // case-sensitive match) and loads the store with the resulting rows.
  void InitializeData(ecContinuous<float>* pCntArg, ecChannelGroupingScheme* pGroupings,
                      ecIntervals* pIntervals);
  void InitializeData(ecAverage<float>* pAvg, ecChannelGroupingScheme* pGroupings, float fStartLat,
                      int nLat);
  // Channel iChan of group iGroup at segment coordinate (iSeg, iSamp).
  float GetData(int iSeg, int iGroup, int iChan, unsigned int iSamp);
  void FreeAll();

  int nGroup = 0;
  int* pnChan = nullptr;  // [nGroup], owned
  std::vector<std::string> vsGroupName;

 private:
  // Steps shared by both overloads: the groups and the row list.
  std::vector<int> ResolveGroups(ecChannelGroupingScheme* pGroupings,
                                 const ecLabeledMatrix<float>& wd, const std::string& sPrefix);
};

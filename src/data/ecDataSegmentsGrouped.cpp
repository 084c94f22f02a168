// Data store with channels selected by group and name.
#include "data/ecDataSegmentsGrouped.h"

#include "foundation/ecError.h"
#include "host/ecArray.h"

// Maps channels addressed by group and position onto the flat channel list of the base store. Both
// InitializeData overloads pass the scheme through ResolveGroups, which records the group sizes
// and names and returns matrix rows, and then hand those rows to the base class to load. GetData
// relies on the same ordering to turn a group and position back into a flat channel, so it needs a
// completed initialization.
ecDataSegmentsGrouped::ecDataSegmentsGrouped() = default;

ecDataSegmentsGrouped::~ecDataSegmentsGrouped() {
  ecArray::Free(pnChan);
  vsGroupName.clear();
}

// The group sizes go together with the base store, but nGroup and vsGroupName keep their last
// values, so nGroup alone does not show that data is loaded.
void ecDataSegmentsGrouped::FreeAll() {
  ecArray::Free(pnChan);
  Free();
}

std::vector<int> ecDataSegmentsGrouped::ResolveGroups(ecChannelGroupingScheme* pGroupings,
                                                      const ecLabeledMatrix<float>& wd,
                                                      const std::string& sPrefix) {
  nGroup = static_cast<int>(pGroupings->vGroup.size());
  if (nGroup == 0) throw ecError(sPrefix + "Zero channel groups specified");
  // The store may be initialized more than once, so the sizes of the previous scheme are released
  // before new ones are allocated.
  ecArray::Free(pnChan);
  if (!ecArray::Alloc(pnChan, nGroup)) throw ecError(sPrefix + "Memory allocation failed (pnChan)");
  vsGroupName.clear();
  for (int g = 0; g < nGroup; ++g) {
    const ecChannelGroup& grp = pGroupings->vGroup[static_cast<std::size_t>(g)];
    if (grp.vsChannel.empty())
      throw ecError(sPrefix + "Zero channels in channel group " + grp.sName);
    pnChan[g] = static_cast<int>(grp.vsChannel.size());
    vsGroupName.push_back(grp.sName);
  }
  const int nRows = wd.nrow();
  if (nRows < 1) throw ecError(sPrefix + "Technical error: WorkingData uninitialized.");
  // Labels are read once; the groups then look names up in that list.
  std::vector<std::string> vLabel(static_cast<std::size_t>(nRows));
  for (int r = 0; r < nRows; ++r)
    vLabel[static_cast<std::size_t>(r)] = wd.GetRowLabeledState(r).GetLabel();
  std::vector<int> vRow;
  for (const ecChannelGroup& grp : pGroupings->vGroup) {
    for (const std::string& sName : grp.vsChannel) {
      int found = -1;
      // The search ends at the first match, so if two rows share a label the lower row is taken.
      for (int r = 0; r < nRows && found < 0; ++r)
        if (vLabel[static_cast<std::size_t>(r)] == sName) found = r;
      // One missing name rejects the whole scheme. Skipping it would shift every later channel
      // against the sizes already in pnChan.
      if (found < 0) throw ecError(sPrefix + "No match found in data for channel " + sName);
      vRow.push_back(found);
    }
  }
  return vRow;
}

void ecDataSegmentsGrouped::InitializeData(ecContinuous<float>* pCntArg,
                                           ecChannelGroupingScheme* pGroupings,
                                           ecIntervals* pIntervals) {
  static const std::string sPrefix = "[ecDataSegmentsGrouped::LoadData(continuous)] ";
  if (pCntArg == nullptr) throw ecError(sPrefix + "Technical error (pCntArg==NULL)");
  if (pGroupings == nullptr) throw ecError(sPrefix + "Technical error (pGroupings==NULL)");
  if (pIntervals == nullptr) throw ecError(sPrefix + "Technical error (pIntervals==NULL)");
  pCnt = pCntArg;
  // The list can be a local because the base class copies it into vChannel.
  std::vector<int> vRow = ResolveGroups(pGroupings, pCnt->WorkingData, sPrefix);
  ecDataSegments::InitializeData(pCnt, &vRow, pIntervals);
}

void ecDataSegmentsGrouped::InitializeData(ecAverage<float>* pAvg,
                                           ecChannelGroupingScheme* pGroupings, float fStartLat,
                                           int nLat) {
  static const std::string sPrefix = "[ecDataSegmentsGrouped::LoadData(average)] ";
  if (pAvg == nullptr) throw ecError(sPrefix + "Technical error (pAvg==NULL)");
  if (pGroupings == nullptr) throw ecError(sPrefix + "Technical error (pGroupings==NULL)");
  std::vector<int> vRow = ResolveGroups(pGroupings, pAvg->WorkingData, sPrefix);
  ecDataSegments::InitializeData(pAvg, &vRow, fStartLat, nLat);
}

float ecDataSegmentsGrouped::GetData(int iSeg, int iGroup, int iChan, unsigned int iSamp) {
  static const std::string sPrefix = "[ecDataSegmentsGrouped::GetData] ";
  if (iGroup < 0 || iGroup >= nGroup || pnChan == nullptr)
    throw ecError(sPrefix + "Technical error (group index out of range)");
  if (iChan < 0 || iChan >= pnChan[iGroup])
    throw ecError(sPrefix + "Technical error (channel index out of range)");
  // The flat index is the sizes of all earlier groups plus iChan. With sizes 3 and 2, channel 1 of
  // group 1 is store channel 3 + 1 = 4.
  int c = iChan;
  for (int g = 0; g < iGroup; ++g) c += pnChan[g];
  return ecDataSegments::GetData(iSeg, c, iSamp);
}

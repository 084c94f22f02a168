// Accumulation of a batch of epochs at once.
#include "foundation/ecError.h"
#include "paramavg/ecParamAvg.h"

void ecParamAvg::AlphaAccumulateBatch(float*** ppp2fEpoch, int nEpoch) {
  if (nEpoch < 0 || (nEpoch > 0 && ppp2fEpoch == nullptr))
    throw ecError("[ecParamAvg::AlphaAccumulate] Technical error (indexing)");
  for (int n = 0; n < nEpoch; ++n) AlphaAccumulate(ppp2fEpoch[n]);
}

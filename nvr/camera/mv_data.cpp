// Grid operations of the motion analytics. Placeholder until the analytics
// land: every operation refuses.
#include "nvr/camera/mv_data.h"

int MvData::computeZoneLevels(const ZoneMap&, ZoneLevels&) const { return -1; }
int MvData::applyZoneMask(const ZoneMap&, const ZoneLevels&) { return -1; }
int MvData::mergeMax(const MvData&) { return -1; }

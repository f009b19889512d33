// Motion-vector data as it travels through the daemon: the grid a camera
// delivers (MvData), the motion zones a controller sets (MotionZone, in a
// ZoneMap by zone id), a stored reading with its time stamps and zone levels
// (MvFrame), and the three grid operations the motion analytics use.
#ifndef QRVN_NVR_CAMERA_MV_DATA_H
#define QRVN_NVR_CAMERA_MV_DATA_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <map>
#include <vector>

struct MotionZone;
typedef std::map<int32_t, MotionZone> ZoneMap;  // ascending zone id
typedef std::map<int32_t, int32_t> ZoneLevels;  // zone id -> level

// One motion-vector grid: cols x rows bytes, row after row.
struct MvData {
  int cols = 0;
  int rows = 0;
  std::vector<uint8_t> cells;

  // The levels of the zones that fired in this grid (no zones: zone 0 over
  // the whole grid). 0, or -1 (logged) on a size mismatch.
  int computeZoneLevels(const ZoneMap& zones, ZoneLevels& levels) const;
  // Keeps only the cells inside the fired zones. 0, or -1 (logged) on a
  // size mismatch or a fired zone the map lacks.
  int applyZoneMask(const ZoneMap& zones, const ZoneLevels& levels);
  // Cell-wise maximum with other (an empty grid takes other whole). 0, or
  // -1 (logged) when the sizes differ.
  int mergeMax(const MvData& other);
};

// A zone: mask (one byte per cell, non-zero inside; empty for zone 0, the
// whole picture), sensitivity 0..100 (fires above it) and divisor (cells
// inside, set when the zone is stored).
struct MotionZone {
  std::vector<uint8_t> mask;
  int32_t sensitivity = 0;
  int32_t divisor = 0;
};

// A stored reading: the grid, when it was taken (wall clock and monotonic)
// and the levels of the zones that fired.
struct MvFrame : MvData {
  struct timeval wallTime = {0, 0};
  struct timespec monoTime = {0, 0};
  ZoneLevels levels;
};

#endif  // QRVN_NVR_CAMERA_MV_DATA_H

// One packet of the stream tool as text: the time-stamp repair that "-fix 1"
// applies before anything sees the packet, and the packet log line.
//
// The repair keeps each stream's time stamps usable by a muxer: DTS strictly
// increasing and PTS never below DTS. Missing stamps (the library's
// AV_NOPTS_VALUE) are negative and are repaired like any negative value. Each
// change is logged as one information message, prefixed with the packet's
// description ("### Video packet (KEY) id=7").
#ifndef QRVN_AVTOOL_PACKET_LOG_H
#define QRVN_AVTOOL_PACKET_LOG_H

#include <stdint.h>

#include <string>

namespace avtool {

// The last repaired stamps of one stream; -1 before its first packet.
struct LastStamps {
  int64_t dts = -1;
  int64_t pts = -1;
};

// Applies the repair rules to dts and pts in place, logging each change as
// prefix + its text, and records the result in last.
void repairStamps(const std::string& prefix, int64_t& dts, int64_t& pts, LastStamps& last);

// The fields of one packet line.
struct PacketFields {
  bool video = true;
  int64_t id = 0;
  bool key = false;  // shown for video only
  double seconds = 0;
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t originalPts = 0;
  int64_t originalDts = 0;
  int64_t duration = 0;
  int size = 0;
};

// "V packet_id=<20 digits>   key=1   at=<16.2f>   pts=<10>   dts=<10>
//  orpts=<10>   ordts=<10>   dur=<5>   size=<n>\n" (audio: "A", eight blanks
// in place of the key field).
std::string packetLine(const PacketFields& f);

// Seconds of a stamp in a time base num/den (0 when den is 0).
double stampSeconds(int64_t stamp, int num, int den);

}  // namespace avtool

#endif  // QRVN_AVTOOL_PACKET_LOG_H

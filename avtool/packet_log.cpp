#include "avtool/packet_log.h"

#include <stdarg.h>
#include <stdio.h>

#include "avtool/common.h"

namespace avtool {

namespace {

// last + 1 without overflowing on a hostile stamp at the top of the range.
int64_t after(int64_t last) { return last == INT64_MAX ? last : last + 1; }

// printf into a string of the size the text needs (a hostile stamp can make
// the time field hundreds of digits wide).
__attribute__((format(printf, 1, 2))) std::string formatText(const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof(buf)) return std::string(buf, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  vsnprintf(&text[0], text.size(), format, args);
  va_end(args);
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

void repairStamps(const std::string& prefix, int64_t& dts, int64_t& pts, LastStamps& last) {
  if (dts < 0) {
    LOG_INFO(prefix << ": Negative DTS=" << dts << ", assigning=" << after(last.dts));
    dts = after(last.dts);
  }
  if (last.dts >= dts) {
    LOG_INFO(prefix << ": Non-monotonic DTS=" << dts << " <= " << last.dts << ", assigning=" << after(last.dts));
    dts = after(last.dts);
  }
  if (pts < 0) {
    LOG_INFO(prefix << ": Negative PTS=" << pts << ", assigning=" << after(last.pts));
    pts = after(last.pts);
  }
  if (pts < dts) {
    LOG_INFO(prefix << ": PTS=" << pts << " < DTS=" << dts << ", setting PTS=DTS");
    pts = dts;
  }
  last.dts = dts;
  last.pts = pts;
}

std::string packetLine(const PacketFields& f) {
  return formatText(
      "%c packet_id=%020lld%s%s   at=%16.2f   pts=%10lld   dts=%10lld   orpts=%10lld   ordts=%10lld"
      "   dur=%5lld   size=%d\n",
      f.video ? 'V' : 'A', static_cast<long long>(f.id), f.video ? "   key=" : "        ",
      f.video ? (f.key ? "1" : "0") : "", f.seconds, static_cast<long long>(f.pts), static_cast<long long>(f.dts),
      static_cast<long long>(f.originalPts), static_cast<long long>(f.originalDts),
      static_cast<long long>(f.duration), f.size);
}

double stampSeconds(int64_t stamp, int num, int den) {
  if (den == 0) return 0;
  return static_cast<double>(stamp) * num / den;
}

}  // namespace avtool

// Masking of the passwords that RPC message texts may carry, for every line
// that logs such a text.
#ifndef QRVN_NVR_RPC_MASK_H
#define QRVN_NVR_RPC_MASK_H

#include <string>

// The text with the value of every "pass" and "videoRtspAuthPass" member
// replaced by "***" (quotes included). Works on any text, also one that does
// not parse (a truncated frame, a fragment): every quoted key followed by a
// colon is looked at, escaped spellings of the key included, and a value that
// runs to the end of the text is masked to the end.
std::string maskRpcSecrets(const std::string& text);

// A message text as a log line shows it: masked as maskRpcSecrets does, then
// cut as cutLogText does (nvr/runtime/common.h). Bounds the log growth and
// the loop time that a huge request costs.
std::string rpcLogText(const std::string& text);

#endif  // QRVN_NVR_RPC_MASK_H

// Motion pipeline of NvrApi. Placeholder until the pipeline lands: every
// operation refuses.
#include "nvr/core/nvr_api_impl.h"

int NvrApi::getMotionData(const std::string&, MvFrame&) { return -1; }
int NvrApi::analyzeMotion(const std::string&) { return -1; }
int NvrApi::setMotionNotify(const std::string&, bool) { return -1; }
int NvrApi_impl::sendMotionEvents(const std::string&, const std::shared_ptr<CameraState>&) { return -1; }

// Motion analytics of a camera's readings. Placeholder until the analytics
// land: a reading is refused.
#include "nvr/core/camera_state_impl.h"

int CameraState::accumulateMvData(const MvData&) { return -1; }

#pragma once

#include "QuelnorHal/camera/tools/CameraTool.h"

namespace quelnor::detail {

// Whether building the ROI tool set the sensor's window as the tool describes it: a refused write of
// that leaves the window unknown, and a getter then answers false (with its line). One getter call on
// the opening thread, no register access.
inline bool roiWindowSetUp(CameraTool& roi) {
    int x = 0;
    return roi.getParam("x", x);
}

} // namespace quelnor::detail

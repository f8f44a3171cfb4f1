#pragma once

#include <memory>

#include "QuelnorHal/camera/tools/roi/RoiTool.h"

namespace quelnor {

// The window of the 320 x 320 GenX320 sensor (see RoiTool). Building the tool enables every line
// mask of the sensor and switches the window off; when a write of that fails, every parameter is
// unknown until the window is written again, which writes the line masks too.
class Genx320ROI : public RoiTool {
public:
    static constexpr int SENSOR_WIDTH = 320;
    static constexpr int SENSOR_HEIGHT = 320;

    explicit Genx320ROI(std::shared_ptr<RegisterController> controller);

private:
    bool setEnable(bool enable) override;
    bool modeChanged() override;
    bool windowChanged() override;
    bool writeROI();
    // Marks the parameters after an operation that writes the whole state; returns succeeded.
    bool finish(bool succeeded, bool wroteAny);

    // The full window set when the tool was built did not all go in.
    bool fullRoiPending = false;
};

} // namespace quelnor

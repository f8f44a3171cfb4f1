/*
 * Brings up an event sensor from an EventSensorDescription and starts and stops its event stream.
 * init takes one of two paths. On a MIPI interface whose description asks for V4L2, it only opens
 * a MIPI event transfer and optionally applies one register sequence. Otherwise it opens a data
 * transfer on the description's endpoint, replays the stop and init sequences, and then sets the
 * temperature, mirror, LIFO and time base fields. Sequences go through applySequenceCallback and
 * field writes through writeRegisterFieldCallback; init tests registerWriteFailed once all of
 * these are done. start needs a successful init, and on the non-V4L2 path it applies the start
 * sequence after the stream runs.
 */
#include "QuelnorDriver/sensor/EventSensor.h"

#include <chrono>
#include <thread>

#include "QuelnorBase/Logger.h"
#include "sensor/EventSensorDescription.h"
#include "sensor/MipiDataTransfer.h"
#include "sensor/SensorStreamParameters.h"

namespace quelnor {

namespace {

// Blocks the calling thread for the given number of microseconds.
void pauseUs(uint32_t microseconds) { std::this_thread::sleep_for(std::chrono::microseconds(microseconds)); }

} // namespace

EventSensor::EventSensor(const detail::EventSensorDescription& description) : description(description) {}

EventSensor::~EventSensor() = default;

int EventSensor::init(std::shared_ptr<Interface> interface) {
    const char* name = description.name;
    // State is reset first, so a failed re-init leaves inited false and isV4l2 matching the new
    // interface.
    inited = false;
    registerWriteFailed = false;
    isV4l2 = false;
    if (!interface) {
        QN_ERROR("%s init failed! No interface provided!", name);
        return -1;
    }
    // The V4L2 path skips the stop and init sequences and the field setup below.
    if (description.mipiThroughV4l2 && interface->getInterfaceType() == Interface::MIPI) {
        isV4l2 = true;
        if (!openEventStream(detail::createMipiDataTransfer(interface, detail::MipiStream::EVENTS,
                                                            detail::V4L2_RAW_EVENT_SIZE_BYTES))) {
            QN_ERROR("%s init failed! No data transfer for the interface!", name);
            return -1;
        }
        if (description.mipiSequence) {
            if (!applySequenceCallback) {
                QN_ERROR("%s init failed! No sequence callback provided!", name);
                return -1;
            }
            if (!applySequence(*description.mipiSequence)) {
                QN_ERROR("%s init failed! A register write was not confirmed!", name);
                return -1;
            }
        }
        inited = true;
        QN_INFO("%s V4L2 init success!", name);
        return 0;
    }

    // The stream is opened first, but a missing transfer is reported only after the register setup
    // has run.
    const bool hasStream = openEventStream(
        createDataTransferUniquePtr(interface, detail::EVENT_RAW_EVENT_SIZE_BYTES, detail::EVENT_BUFFER_SIZE,
                                    detail::EVENT_TRANSFERS_IN_FLIGHT, detail::EVENT_ENDPOINT));
    if (!applySequenceCallback) {
        QN_ERROR("%s init failed! No sequence callback provided!", name);
        return -1;
    }
    // The results of these sequences are not checked. init's only write check is
    // registerWriteFailed below.
    applySequence(*description.stopSequence);
    for (const auto* sequence : description.initSequences) {
        if (sequence) {
            applySequence(*sequence);
        }
    }

    // init's settings: mirror fields on, a pause, then the LIFO with output and counter enabled,
    // then the time base with timeBaseMode off and externalMode on.
    temperatureInit();
    controlIphMirror(true);
    pauseUs(detail::SETUP_STEP_PAUSE_US);
    controlLifo(true, true, true);
    timeBaseConfig(false, true);
    if (registerWriteFailed) {
        // The controller's error line names the register.
        QN_ERROR("%s init failed! A register write was not confirmed!", name);
        return -1;
    }

    if (!hasStream) {
        QN_ERROR("%s init failed! No data transfer for the interface!", name);
        return -1;
    }
    inited = true;
    QN_INFO("%s init success!", name);
    return 0;
}

int EventSensor::start() {
    const char* name = description.name;
    if (!inited) {
        QN_ERROR("Please initialize the %s first!", name);
        return -1;
    }
    // The stream runs before the start sequence. If the sequence fails, the stream is stopped
    // again, so a failed start leaves nothing running.
    if (!startEventStream(name)) {
        return -1;
    }
    if (isV4l2) {
        return 0;
    }
    if (!applySequenceCallback) {
        QN_ERROR("%s init failed! No sequence callback provided!", name);
        return -1;
    }
    if (description.startSequence) {
        // Cleared so a failure left from init does not count against this sequence.
        registerWriteFailed = false;
        if (!applySequence(*description.startSequence)) {
            QN_ERROR("%s start failed! A register write was not confirmed!", name);
            stopEventStream();
            return -1;
        }
    }
    return 0;
}

int EventSensor::stop() {
    if (!isV4l2) {
        if (!applySequenceCallback) {
            QN_ERROR("%s init failed! No sequence callback provided!", description.name);
            return -1;
        }
        // The stop sequence is replayed only when the description asks for it. The stream is
        // stopped whenever the callback check passes.
        if (description.stopReplaysStopSequence) {
            // Stopping goes on whatever the sensor answers.
            registerWriteFailed = false;
            applySequence(*description.stopSequence);
        }
    }
    stopEventStream();
    return 0;
}

bool EventSensor::hasWriteFieldCallback() const {
    if (!writeRegisterFieldCallback) {
        QN_ERROR("%s init failed! No write register callback provided!", description.name);
        return false;
    }
    return true;
}

// Turns on the ADC and its clock, then buffer calibration, pauses, and enables the temperature
// buffer and its calibration. After a second pause it turns the ADC clock off again, leaving
// adc_en at 1.
void EventSensor::temperatureInit() {
    if (!hasWriteFieldCallback()) {
        return;
    }
    writeField("adc_control", "adc_en", 1);
    writeField("adc_control", "adc_clk_en", 1);
    writeField("adc_misc_ctrl", "adc_buf_cal_en", 1);
    pauseUs(detail::TEMPERATURE_PAUSE_US);
    writeField("temp_ctrl", "temp_buf_en", 1);
    writeField("temp_ctrl", "temp_buf_cal_en", 1);
    pauseUs(detail::TEMPERATURE_PAUSE_US);
    writeField("adc_control", "adc_clk_en", 0);
}

void EventSensor::controlIphMirror(bool enable) {
    if (!hasWriteFieldCallback()) {
        return;
    }
    for (const char* field : description.mirrorFields) {
        if (field) {
            writeField("iph_mirr_ctrl", field, enable ? 1 : 0);
            pauseUs(detail::IPH_MIRROR_PAUSE_US);
        }
    }
}

void EventSensor::controlLifo(bool lifoEn, bool lifoOutEn, bool lifoCntEn) {
    if (!hasWriteFieldCallback()) {
        return;
    }
    // Without output-and-counter support only lifo_en is written, and lifoOutEn and lifoCntEn have
    // no effect.
    if (!description.lifoOutputAndCounter) {
        writeField("lifo_ctrl", "lifo_en", lifoEn ? 1 : 0);
        return;
    }
    // With both enabled, lifo_en goes before lifo_out_en, with a pause after each. init's call
    // takes this branch and then writes lifo_cnt_en 1.
    if (lifoEn && lifoOutEn) {
        writeField("lifo_ctrl", "lifo_en", 1);
        pauseUs(detail::SETUP_STEP_PAUSE_US);
        writeField("lifo_ctrl", "lifo_out_en", 1);
        pauseUs(detail::SETUP_STEP_PAUSE_US);
    } else if (lifoEn) {
        writeField("lifo_ctrl", "lifo_en", 1);
    } else if (lifoOutEn) {
        writeField("lifo_ctrl", "lifo_out_en", 1);
    } else {
        writeField("lifo_ctrl", "lifo_en", 0);
        writeField("lifo_ctrl", "lifo_out_en", 0);
    }
    writeField("lifo_ctrl", "lifo_cnt_en", lifoCntEn ? 1 : 0);
}

void EventSensor::timeBaseConfig(bool timeBaseMode, bool externalMode) {
    if (!hasWriteFieldCallback()) {
        return;
    }
    // For init's call (false, true) this writes time_base_mode 0, external_mode 1 and
    // external_mode_enable 0. It then writes the description's fixed fields and skips pad_sync.
    writeField("ro/time_base_ctrl", "time_base_mode", timeBaseMode ? 1 : 0);
    writeField("ro/time_base_ctrl", "external_mode", externalMode ? 1 : 0);
    writeField("ro/time_base_ctrl", "external_mode_enable", timeBaseMode ? 1 : 0);
    for (const detail::SensorFieldValue& fixed : description.timeBaseFields) {
        if (fixed.field) {
            writeField("ro/time_base_ctrl", fixed.field, fixed.value);
        }
    }
    if (timeBaseMode) {
        writeField("dig_pad2_ctrl", "pad_sync", externalMode ? detail::PAD_SYNC_EXTERNAL : detail::PAD_SYNC_INTERNAL);
    }
}

} // namespace quelnor

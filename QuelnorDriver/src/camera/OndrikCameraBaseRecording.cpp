// OndrikCameraBase: recording of both streams, the calibration and the identity registers.
#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "QuelnorBase/Logger.h"
#include "QuelnorBase/Utils/FuncUtils.h"
#include "QuelnorBase/Utils/JsonUtils.h"
#include "QuelnorDriver/camera/OndrikCameraBase.h"

namespace quelnor {

namespace {

constexpr const char* RAW_EXTENSION = ".raw";
constexpr const char* MP4_EXTENSION = ".mp4";
constexpr const char* CALIBRATION_EXTENSION = ".json";
constexpr const char* APS_START_LINE = "% aps_start_timestamp ";
constexpr const char* FIRMWARE_VERSION_REGISTER = "firmware_version";
constexpr const char* SERIAL_NUMBER_REGISTER = "usb_serialnumber";
// Frames the MP4 recording dropped are logged for the first and then every this many.
constexpr uint64_t DROP_LOG_INTERVAL = 100;

// The converter logs the FFmpeg error itself; its result only says that it failed.
std::string converterCause(int result, const char* what) {
    // Builds the message passed to failMp4RecordingLocked. For example, a result of -5 with
    // "closing the file failed" gives "closing the file failed (converter result -5)".
    return std::string(what) + " (converter result " + std::to_string(result) + ")";
}

} // namespace

// ---------------------------------------------------------------- recording

std::string OndrikCameraBase::rawHeader(const DvsFileInfo& info) {
    // The header is generated from a local copy, so nothing generateDvsFileHeader does to its
    // argument reaches info. For example, apsStartTimestamp 1500 gives "% aps_start_timestamp
    // 1500\n" followed by the header, and 0 gives the header alone.
    DvsFileInfo copy = info;
    const std::string header = generateDvsFileHeader(copy);
    // Beside a frame recording the file begins with the first frame's time, before the header.
    return info.apsStartTimestamp != 0 ? APS_START_LINE + std::to_string(info.apsStartTimestamp) + "\n" + header
                                       : header;
}

// Returns 0 on success and -1 if the camera is not inited or either stream fails to start. Any
// other type than DVS_STREAM or APS_STREAM records both streams.
int OndrikCameraBase::startRecording(std::string dir, std::string name, STREAM_TYPE type) {
    if (!inited.load()) {
        QN_ERROR("Camera is not inited");
        return -1;
    }
    {
        // The calibration sidecar is written only after readCalibrationParam has stored one. It is
        // written from a copy taken under the lock, before either stream starts.
        std::lock_guard<std::mutex> lock(calibrationMutex);
        if (hasCalibration) {
            CalibratorParameters copy = calibration;
            paramToJsonFile(copy, dir + "/" + name + CALIBRATION_EXTENSION);
        }
    }
    // For dir "/data" and name "run1" the files are /data/run1.raw, /data/run1.mp4 and
    // /data/run1.json.
    const std::string rawPath = dir + "/" + name + RAW_EXTENSION;
    if (type == DVS_STREAM) {
        return startRecordingDvsStream(rawPath);
    }
    if (type == APS_STREAM) {
        return startRecordingApsStream(dir, name);
    }
    // The frame recording first, so the raw writer can wait for its first frame.
    if (startRecordingApsStream(dir, name) != 0) {
        QN_INFO("Start Recording APS Stream Failed.");
        return -1;
    }
    if (startRecordingDvsStream(rawPath) < 0) {
        QN_INFO("Start Recording DVS Stream Failed.");
        stopRecording(APS_STREAM); // a failed start leaves nothing recording
        return -1;
    }
    return 0;
}

// recordControlMutex serialises every start and stop, so two starts cannot both pass the
// dvsRecordActive check.
int OndrikCameraBase::startRecordingDvsStream(std::string path) {
    std::lock_guard<std::mutex> control(recordControlMutex);
    if (dvsRecordActive) {
        QN_INFO("Do not save again while saving.");
        return -1;
    }
    QN_INFO("Start recording DVS stream to %s.", path.c_str());
    DvsFileInfo info = fileInfo;
    // The header's event start time is the last timestamp decoded when recording begins.
    // apsStartTimestamp is set only when the recording is released.
    info.dvsStartTimestamp = lastDecodedTimestamp.load();
    info.apsStartTimestamp = 0;
    // The file is open from here, but dvsRecording stays false until releaseRawRecordingLocked
    // runs. Until then prepareDvsData2Save drops every buffer.
    if (!rawRecorder.startRecording(path, info)) {
        const std::string message = "Unable to open " + path + " for writing.";
        QN_ERROR("%s", message.c_str());
        return -1;
    }
    dvsRecordActive = true;
    // apsRecordMutex is taken while recordControlMutex is held. stopRecording keeps the same
    // order.
    std::lock_guard<std::mutex> lock(apsRecordMutex);
    rawRecordInfo = info;
    // Beside a frame recording the raw file begins with its first frame: until it comes the event
    // stream goes nowhere (a frame without timing gives no start line).
    if (apsRecording.load() && !apsRecordFailed.load() && apsFramesRecorded == 0) {
        rawWaitsForFirstFrame = true;
        return 0;
    }
    // A frame recording already past its first frame gives firstApsTimestamp as the start line.
    // Without a frame recording, 0 gives no start line.
    releaseRawRecordingLocked(apsRecording.load() ? firstApsTimestamp : 0);
    return 0;
}

// The caller must hold apsRecordMutex. dvsRecording is set last, so writes begin only after the
// final file info is handed to the recorder.
void OndrikCameraBase::releaseRawRecordingLocked(uint64_t firstFrame) {
    rawWaitsForFirstFrame = false;
    rawRecordInfo.apsStartTimestamp = firstFrame;
    // The header is written with the first bytes, from the file info as it is then.
    rawRecorder.setFileInfo(rawRecordInfo);
    dvsRecording.store(true);
}

// Called with recordConverterMutex held, from encodeRecordedFrame and closeRecordedFile. It then
// takes apsRecordMutex, so the lock order here is converter first, then queue. The exchange lets
// only the first failure of a recording log and release; startRecordingApsStream clears the flag.
void OndrikCameraBase::failMp4RecordingLocked(const std::string& cause) {
    if (apsRecordFailed.exchange(true)) {
        return;
    }
    QN_ERROR("APS recording %s ended: %s.", apsRecordPath.c_str(), cause.c_str());
    std::lock_guard<std::mutex> lock(apsRecordMutex);
    if (rawWaitsForFirstFrame) {
        releaseRawRecordingLocked(0); // no frame will come
    }
}

// For FUSION_STREAM, or any other type, both recorders must be healthy.
bool OndrikCameraBase::isRecordingHealthy(STREAM_TYPE type) const {
    if (type == DVS_STREAM) {
        return rawRecorder.isHealthy();
    }
    if (type == APS_STREAM) {
        return !apsRecordFailed.load();
    }
    return rawRecorder.isHealthy() && !apsRecordFailed.load();
}

// Buffers that arrive before release or after stop are dropped without notice.
void OndrikCameraBase::prepareDvsData2Save(std::vector<uint8_t>& buffer) {
    if (dvsRecording.load()) {
        rawRecorder.writeData(buffer);
    }
}

void OndrikCameraBase::prepareDvsData2Save(const RawBuffer& buffer) {
    if (dvsRecording.load()) {
        rawRecorder.writeData(buffer);
    }
}

// The caller must hold recordConverterMutex. A converter is built once and reused for later
// recordings. If initialisation fails, recordConverter stays empty, so the next call tries again.
bool OndrikCameraBase::ensureRecordConverter() {
    if (recordConverter) {
        return true;
    }
    auto converter = std::make_shared<DataToVideoConverter>();
    converter->setConverterFrameSize(apsHeight, apsWidth, apsHeight, apsWidth);
    converter->setConverterFmt(DataToVideoConverter::PIX_FMT_NV12, DataToVideoConverter::PIX_FMT_YUV420P);
    if (converter->initVideoConverter() < 0) {
        QN_ERROR("Video converter initialization failed, please confirm that the input file is correct.");
        return false;
    }
    recordConverter = std::move(converter);
    return true;
}

int OndrikCameraBase::startRecordingApsStream(std::string dir, std::string name) {
    std::lock_guard<std::mutex> control(recordControlMutex);
    if (apsRecording.load()) {
        QN_INFO("Do not save again while saving.");
        return -1;
    }
    const std::string path = dir + "/" + name + MP4_EXTENSION;
    {
        std::lock_guard<std::mutex> lock(recordConverterMutex);
        if (!ensureRecordConverter()) {
            return -1;
        }
        // apsFileOpen and the reset state are set under the converter lock, because
        // encodeRecordedFrame and closeRecordedFile check them under it.
        if (recordConverter->setOutputFile(path) != 0) {
            QN_ERROR("Unable to record APS frames to %s.", path.c_str());
            return -1;
        }
        apsFileOpen = true;
        apsRecordPath = path;
        apsRecordFailed.store(false);
        // -1 means no frame has been written yet, so a first frame without timing is placed at 0.
        lastRecordedPts = -1;
    }
    // The pool is allocated before apsRecordMutex is taken, so the fusion thread is not held up by
    // the allocation.
    std::unique_ptr<BufferPool> pool = makeBufferPool(RECORD_FRAMES, frameBytes());
    std::lock_guard<std::mutex> lock(apsRecordMutex);
    firstApsTimestamp = 0;
    apsFramesRecorded = 0;
    apsRecordDroppedFrames = 0;
    apsRecordPool = std::move(pool);
    currentApsRecordBuffer = apsRecordPool->acquire();
    currentApsRecordBuffer->clear();
    apsRecordQueue.clear();
    apsPtsQueue.clear();
    apsRecordStopRequested.store(false);
    // apsRecording is set last, under the same lock prepareApsData2Save checks. Frames are
    // accepted only once the pool, buffer and queues are ready.
    apsRecording.store(true);
    return 0;
}

// Copies one NV12 frame into a pooled buffer, queues it with its presentation time and wakes the
// writer thread. Nothing is accepted while not recording, after a failure, or with null data.
void OndrikCameraBase::prepareApsData2Save(const uint8_t* data, uint32_t size, uint64_t timestamp) {
    std::lock_guard<std::mutex> lock(apsRecordMutex);
    if (!apsRecording.load() || apsRecordFailed.load() || !apsRecordPool || data == nullptr) {
        return;
    }
    if (apsRecordQueue.size() >= mp4QueueLimitFrames) {
        // The encoder fell behind: this frame is left out and counted, so memory stays bounded.
        if (apsRecordDroppedFrames++ % DROP_LOG_INTERVAL == 0) {
            QN_WARN("APS recording fell behind: frames dropped: %llu",
                    static_cast<unsigned long long>(apsRecordDroppedFrames));
        }
        return;
    }
    if (!currentApsRecordBuffer) {
        currentApsRecordBuffer = apsRecordPool->acquire();
    }
    currentApsRecordBuffer->assign(data, data + size);
    // The first nonzero timestamp becomes the offset. Earlier frames whose timestamp is 0 are
    // queued with pts -1.
    if (firstApsTimestamp == 0 && timestamp != 0) {
        firstApsTimestamp = timestamp;
        QN_INFO("Mp4 offset: %lld", static_cast<long long>(timestamp));
    }
    // A first frame with timestamp 0 still releases the raw recording, with no start line.
    if (rawWaitsForFirstFrame) {
        releaseRawRecordingLocked(firstApsTimestamp);
    }
    // Each frame keeps the offset of its own recording; a frame without timing gets none.
    int64_t pts = -1;
    // For example, firstApsTimestamp 1000000 and timestamp 1033333 give pts 33333. A timestamp
    // before the first one gives -1.
    if (timestamp != 0 && firstApsTimestamp != 0 && timestamp >= firstApsTimestamp) {
        pts = static_cast<int64_t>(timestamp - firstApsTimestamp);
    }
    apsRecordQueue.push_back(std::move(currentApsRecordBuffer));
    apsPtsQueue.push_back(pts);
    ++apsFramesRecorded;
    // The next buffer is taken now, so the following frame only has to copy.
    currentApsRecordBuffer = apsRecordPool->acquire();
    currentApsRecordBuffer->clear();
    apsRecordCondition.notify_all();
}

void OndrikCameraBase::prepareApsData2Save(std::vector<uint8_t>& data, uint64_t timestamp) {
    prepareApsData2Save(data.data(), static_cast<uint32_t>(data.size()), timestamp);
}

// Runs on the writer thread under recordConverterMutex. It returns at once once the file is closed
// or the recording has failed.
void OndrikCameraBase::encodeRecordedFrame(const FrameBuffer& frame, int64_t pts) {
    std::lock_guard<std::mutex> lock(recordConverterMutex);
    if (!recordConverter || !apsFileOpen || apsRecordFailed.load()) {
        return;
    }
    // Frame times in a file must grow: a frame without timing, or timed before the one written last,
    // goes one frame step after it.
    int64_t at = pts;
    if (at < 0 || at <= lastRecordedPts) {
        // For example, with lastRecordedPts 66666 and pts 50000, the frame goes at 66666 +
        // AUTO_FRAME_STEP and a warning is logged. A pts of -1 gets the same placement silently. A
        // first frame with pts -1 goes at 0.
        at = lastRecordedPts < 0 ? 0 : lastRecordedPts + DataToVideoConverter::AUTO_FRAME_STEP;
        if (pts >= 0) {
            QN_WARN("APS frame time %lld us does not follow the previous frame; recorded at %lld us.",
                    static_cast<long long>(pts), static_cast<long long>(at));
        }
    }
    const int result = recordConverter->nv12ToVideo(*frame, at);
    if (result < 0) {
        failMp4RecordingLocked(converterCause(result, "encoding a frame failed"));
    }
    // This is updated even after a failed encode. Later frames then return early at the failure
    // check.
    lastRecordedPts = at;
}

void OndrikCameraBase::closeRecordedFile() {
    std::lock_guard<std::mutex> lock(recordConverterMutex);
    // Also after a failed frame: what was encoded before is finished into a readable file if it can be.
    if (recordConverter && apsFileOpen) {
        const int result = recordConverter->flushAndCloseVideo();
        if (result < 0) {
            failMp4RecordingLocked(converterCause(result, "closing the file failed"));
        }
    }
    // Cleared in every case, so later encode and close calls do nothing until the next start.
    apsFileOpen = false;
}

// The writer thread's body. It encodes queued frames one at a time, closes the file on a stop
// request, and returns on apsWriterExit once nothing is queued.
void OndrikCameraBase::apsRecordLoop() {
    {
        std::lock_guard<std::mutex> lock(recordConverterMutex);
        // The result is ignored here; startRecordingApsStream builds the converter itself if this
        // failed.
        ensureRecordConverter();
    }
    for (;;) {
        FrameBuffer frame;
        int64_t pts = -1;
        bool closeFile = false;
        {
            std::unique_lock<std::mutex> lock(apsRecordMutex);
            apsRecordCondition.wait(lock, [this] {
                return !apsRecordQueue.empty() || apsRecordStopRequested.load() || apsWriterExit;
            });
            // Both queues are pushed together, so they have the same length. Queued frames are
            // always drained before a stop request is honoured.
            if (!apsRecordQueue.empty() && !apsPtsQueue.empty()) {
                frame = std::move(apsRecordQueue.front());
                apsRecordQueue.pop_front();
                pts = apsPtsQueue.front();
                apsPtsQueue.pop_front();
            } else if (apsRecordStopRequested.load()) {
                closeFile = true;
            } else {
                apsRecordQueue.clear();
                apsPtsQueue.clear();
                // The queue lock is released because closeRecordedFile can call
                // failMp4RecordingLocked, which takes apsRecordMutex. Holding it here would
                // deadlock.
                lock.unlock();
                closeRecordedFile();
                lock.lock();
                // Clearing apsWriterRunning lets a stopRecording waiting on the condition return
                // even though the stop request stays set.
                apsWriterRunning = false;
                apsRecordCondition.notify_all();
                return;
            }
        }
        // Encoding happens without the queue lock: the fusion thread never waits for the encoder.
        if (frame) {
            encodeRecordedFrame(frame, pts);
            continue;
        }
        if (closeFile) {
            closeRecordedFile();
            std::lock_guard<std::mutex> lock(apsRecordMutex);
            // Clearing the request is the signal that stopRecording waits for.
            apsRecordStopRequested.store(false);
            apsRecordCondition.notify_all();
        }
    }
}

void OndrikCameraBase::endFrameWriter() {
    {
        std::lock_guard<std::mutex> lock(apsRecordMutex);
        // The flag is set under the mutex so the writer's wait predicate cannot miss it.
        apsWriterExit = true;
    }
    apsRecordCondition.notify_all();
    if (apsRecordThread.joinable()) {
        apsRecordThread.join();
    }
}

// Returns -1 if the raw recorder reports a failed stop or the MP4 recording failed, and 0
// otherwise. Streams that are not recording are skipped.
int OndrikCameraBase::stopRecording(STREAM_TYPE type) {
    const bool events = type == DVS_STREAM || type == FUSION_STREAM;
    const bool frames = type == APS_STREAM || type == FUSION_STREAM;
    std::lock_guard<std::mutex> control(recordControlMutex);
    int result = 0;
    if (events && dvsRecordActive) {
        // dvsRecording is cleared first so no new buffers reach the recorder while it finishes.
        dvsRecording.store(false);
        {
            std::lock_guard<std::mutex> lock(apsRecordMutex);
            // A later frame then cannot release a recorder that has already stopped.
            rawWaitsForFirstFrame = false;
        }
        // Every buffer handed over before is written, the last partial block included.
        if (!rawRecorder.stopRecording()) {
            result = -1;
        }
        dvsRecordActive = false;
    }
    if (frames && apsRecording.load()) {
        std::unique_lock<std::mutex> lock(apsRecordMutex);
        apsRecording.store(false);
        // An event recording still waiting for a frame is released here without a start line.
        if (rawWaitsForFirstFrame) {
            releaseRawRecordingLocked(0); // no frame will come
        }
        apsRecordStopRequested.store(true);
        apsRecordCondition.notify_all();
        // The writer encodes what is queued and closes the file; the recording is complete on return.
        apsRecordCondition.wait(lock, [this] { return !apsRecordStopRequested.load() || !apsWriterRunning; });
        // The request is reset here as well, in case the writer exited without clearing it.
        apsRecordStopRequested.store(false);
        apsRecordPool.reset();
        currentApsRecordBuffer.reset();
        firstApsTimestamp = 0;
        if (apsRecordFailed.load()) {
            result = -1;
        }
    }
    return result;
}

// ---------------------------------------------------------------- calibration

bool OndrikCameraBase::readCalibrationParam(CalibratorParameters& params) {
    // The local shared_ptr copy keeps the interface alive for the whole read.
    std::shared_ptr<Interface> device = interface;
    if (!device) {
        return false;
    }
    std::vector<uint8_t> block;
    if (!device->readCalibrationData(block)) {
        return false;
    }
    CalibratorParameters parsed;
    // On a read or parse failure, neither params nor the stored calibration change.
    if (!jsonDataToParam(block, parsed)) {
        return false;
    }
    params = parsed;
    // startRecording writes this stored copy as the recording's .json sidecar.
    std::lock_guard<std::mutex> lock(calibrationMutex);
    calibration = std::move(parsed);
    hasCalibration = true;
    return true;
}

bool OndrikCameraBase::writeCalibrationFile(std::string path) {
    std::shared_ptr<Interface> device = interface;
    return device ? device->writeCalibrationFile(std::move(path)) : false;
}

// ---------------------------------------------------------------- identity

bool OndrikCameraBase::getFirmwareVersion(std::string& version) {
    // The zeroed block and strnlen bound the value to IDENTITY_BLOCK_SIZE bytes. A register
    // filling every byte without a zero byte is taken whole; five bytes followed by zeros give a
    // 5-character string.
    uint8_t block[IDENTITY_BLOCK_SIZE] = {};
    if (!apsRegisterController ||
        apsRegisterController->readRegisterWithControlTransfer(FIRMWARE_VERSION_REGISTER, block,
                                                               IDENTITY_BLOCK_SIZE) != 0) {
        QN_ERROR("Failed to get firmware version.");
        return false;
    }
    version.assign(reinterpret_cast<const char*>(block),
                   ::strnlen(reinterpret_cast<const char*>(block), IDENTITY_BLOCK_SIZE));
    QN_INFO("Firmware version: %s", version.c_str());
    return true;
}

bool OndrikCameraBase::getSerialNumber(std::string& serial) {
    // Reads the serial the same way as getFirmwareVersion: a zero-filled block, trimmed with
    // strnlen.
    uint8_t block[IDENTITY_BLOCK_SIZE] = {};
    if (!apsRegisterController ||
        apsRegisterController->readRegisterWithControlTransfer(SERIAL_NUMBER_REGISTER, block, IDENTITY_BLOCK_SIZE) !=
            0) {
        QN_ERROR("Failed to get Serial number.");
        return false;
    }
    serial.assign(reinterpret_cast<const char*>(block),
                  ::strnlen(reinterpret_cast<const char*>(block), IDENTITY_BLOCK_SIZE));
    QN_INFO("Serial number: %s", serial.c_str());
    return true;
}

bool OndrikCameraBase::setSerialNumber(std::string serial) {
    // At least one zero byte must remain, so getSerialNumber reads back exactly this string.
    if (serial.size() >= IDENTITY_BLOCK_SIZE) {
        QN_ERROR("Serial number length must less than 64.");
        return false;
    }
    uint8_t block[IDENTITY_BLOCK_SIZE] = {};
    // The bytes after the serial stay zero, and the whole block is always written.
    std::memcpy(block, serial.data(), serial.size());
    if (!apsRegisterController || apsRegisterController->writeRegisterDataWithControlTransfer(
                                      SERIAL_NUMBER_REGISTER, block, IDENTITY_BLOCK_SIZE) != 0) {
        QN_ERROR("Failed to set Serial number.");
        return false;
    }
    QN_INFO("Set Serial number: %s", serial.c_str());
    return true;
}

} // namespace quelnor

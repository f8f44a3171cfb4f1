// Failures say what failed. Every call below that answers false or an empty pointer logs one line at
// warning or error level that names its subject (file, range, serial, tool, parameter as the caller
// wrote it); a recording whose header does not parse fails to load with such a line, naming the file
// and the field; a user callback that throws is caught on the camera's thread, logged once with its
// text, and the camera goes on; batches that a slow getNextBatch reader never took are counted with
// the other losses and warned about at most once a second.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "QuelnorDriver/FileReader/ApsFileReader.h"
#include "QuelnorDriver/FileReader/DvsFileReader.h"
#include "QuelnorDriver/camera/CameraToolSet.h"
#include "QuelnorDriver/camera/DvsCameraManager.h"
#include "QuelnorHal/register/RegisterController.h"
#include "cameralab/CameraCollectors.h"
#include "cameralab/CameraTestPeer.h"
#include "cameralab/ScriptedCamera.h"
#include "cameralab/SensorRegisters.h"
#include "evt3/Evt3TestEncoder.h"
#include "evt3/SelfCheckingStream.h"
#include "rawfile/ReadOnlyFolder.h"
#include "rawfile/SyntheticRecording.h"
#include "rawfile/TempDir.h"

using namespace quelnor;
using namespace quelnor::test;
namespace fs = std::filesystem;

namespace {

std::vector<LogLine> linesAtLeast(const LogCapture& log, LogLevelType level) {
    std::vector<LogLine> found;
    for (const LogLine& line : log.lines()) {
        if (line.level >= level) {
            found.push_back(line);
        }
    }
    return found;
}

} // namespace

// Each case makes one call fail and says what the line must name.
TEST(FailureLines, EachFailureLogsOneLineNamingItsSubject) {
    struct Case {
        const char* name;
        // Makes the call; true when it answered as a failure does. Sets the subject the line must name.
        std::function<bool(const TempDir&, std::string& subject)> fail;
    };
    const std::vector<Case> cases = {
        {"loadFile of a missing file",
         [](const TempDir& dir, std::string& subject) {
             subject = dir.file("missing.raw");
             auto reader = DvsFileReader::createFileReader(subject);
             return reader && !reader->loadFile();
         }},
        {"a reader for a path that is no event recording",
         [](const TempDir& dir, std::string& subject) {
             subject = dir.file("recording.dat");
             return DvsFileReader::createFileReader(subject) == nullptr;
         }},
        {"a frame reader for a path that is no frame recording",
         [](const TempDir& dir, std::string& subject) {
             subject = dir.file("frames.avi");
             return ApsFileReader::createFileReader(subject) == nullptr;
         }},
        {"openCamera of a serial no listing found",
         [](const TempDir&, std::string& subject) {
             subject = "NOSUCHSERIAL";
             DvsCameraManager manager;
             return manager.openCamera(subject) == nullptr;
         }},
        {"openFusionCamera of a serial no listing found",
         [](const TempDir&, std::string& subject) {
             subject = "NOSUCHFUSION";
             DvsCameraManager manager;
             return manager.openFusionCamera(subject) == nullptr;
         }},
        {"getTool of a name the camera has no tool of (a warning)",
         [](const TempDir&, std::string& subject) {
             subject = "NoSuchTool";
             auto camera = std::make_shared<ScriptedCamera>();
             return camera->open() == 0 && camera->getTool(subject) == nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string subject;
        LogCapture log;
        EXPECT_TRUE(c.fail(dir, subject));
        const std::vector<LogLine> lines = linesAtLeast(log, LOG_WARN);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].text.find(subject), std::string::npos) << lines[0].text;
    }
}

namespace {

// A loaded recording of synthetic data, and its range.
struct LoadedRecording {
    std::string path;
    std::unique_ptr<DvsFileReader> reader;
    uint64_t start = 0;
    uint64_t end = 0;

    explicit LoadedRecording(const TempDir& dir) : path(dir.file("source.raw")) {
        SyntheticOptions options;
        options.items = 2000;
        writeFileBytes(path, "% evt 3.0\n% end\n", makeSyntheticStream(options).bytes());
        reader = DvsFileReader::createFileReader(path);
        if (reader && reader->loadFile()) {
            reader->getStartTimeStamp(start);
            reader->getEndTimeStamp(end);
        }
    }
};

// The seven tools of an IMX636 on a register file.
CameraToolSet imx636Tools() {
    const SensorMap map = sensorMap(false);
    auto controller = std::make_shared<RegisterController>(makeSensorRegisters(false), map.table, map.rows, map.prefix);
    CameraToolSet tools;
    tools.createEventCameraTools(controller, false);
    return tools;
}

} // namespace

// Each case makes one call fail; its one line names every text of `named` and none of `notNamed`
// (the parameter as the caller wrote it, not the tool's internal key).
TEST(FailureLines, EachLineNamesItsSubjectAsTheCallerWroteIt) {
    struct Expect {
        std::vector<std::string> named;
        std::vector<std::string> notNamed;
    };
    struct Case {
        const char* name;
        // Makes the call; true when it answered as a failure does.
        std::function<bool(const TempDir&, Expect&)> fail;
    };
    const std::vector<Case> cases = {
        {"a recording of another encoding",
         [](const TempDir& dir, Expect& e) {
             const std::string path = dir.file("evt2.raw");
             writeFileBytes(path, "% format EVT2;width=640;height=480\n% end\n", {0, 0});
             e.named = {path, "non-EVT3"};
             auto reader = DvsFileReader::createFileReader(path);
             return reader && !reader->loadFile();
         }},
        {"a recording of another EVT version",
         [](const TempDir& dir, Expect& e) {
             const std::string path = dir.file("evt2.raw");
             writeFileBytes(path, "% evt 2.0\n% end\n", {0, 0});
             e.named = {path, "non-EVT3"};
             auto reader = DvsFileReader::createFileReader(path);
             return reader && !reader->loadFile();
         }},
        {"an extraction whose end lies after the recording",
         [](const TempDir& dir, Expect& e) {
             LoadedRecording recording(dir);
             e.named = {recording.path, std::to_string(recording.end + 1),
                        "[" + std::to_string(recording.start) + ", " + std::to_string(recording.end) + "]"};
             return recording.reader && !recording.reader->extractEventData(recording.start, recording.end + 1,
                                                                            dir.file("cut.raw"));
         }},
        {"an extraction whose start lies before the recording",
         [](const TempDir& dir, Expect& e) {
             LoadedRecording recording(dir);
             e.named = {recording.path, std::to_string(recording.start - 1),
                        "[" + std::to_string(recording.start) + ", " + std::to_string(recording.end) + "]"};
             return recording.reader && !recording.reader->extractEventData(recording.start - 1, recording.end,
                                                                            dir.file("cut.raw"));
         }},
        {"an extraction into the recording itself",
         [](const TempDir& dir, Expect& e) {
             LoadedRecording recording(dir);
             e.named = {recording.path, "the recording being read"};
             return recording.reader &&
                    !recording.reader->extractEventData(recording.start, recording.end, recording.path);
         }},
        {"a tool the camera does not have, by type",
         [](const TempDir&, Expect& e) {
             e.named = {"APS_CTRL"};
             return imx636Tools().getTool(APS_CTRL) == nullptr;
         }},
        {"a value of a type the parameter does not take",
         [](const TempDir&, Expect& e) {
             e.named = {"bias_fo", "Biases", "bool"};
             return !imx636Tools().getTool(BIAS)->setParam("bias_fo", true);
         }},
        {"a parameter the bias tool does not have",
         [](const TempDir&, Expect& e) {
             e.named = {"no_such_param"};
             e.notNamed = {"bias/"};
             return !imx636Tools().getTool(BIAS)->setParam("no_such_param", 1);
         }},
        {"a configuration file that is not JSON (its exception reaches the caller)",
         [](const TempDir& dir, Expect& e) {
             const std::string path = dir.file("config.json");
             writeFileBytes(path, "{ not json", {});
             e.named = {path};
             try {
                 imx636Tools().loadCameraConfigParams(path);
             } catch (const nlohmann::json::exception&) {
                 return true;
             }
             return false;
         }},
        {"a configuration file that holds no object",
         [](const TempDir& dir, Expect& e) {
             const std::string path = dir.file("config.json");
             writeFileBytes(path, "[1, 2]", {});
             e.named = {path};
             return !imx636Tools().loadCameraConfigParams(path);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Expect expect;
        LogCapture log;
        EXPECT_TRUE(c.fail(dir, expect));
        const std::vector<LogLine> lines = linesAtLeast(log, LOG_WARN);
        ASSERT_EQ(lines.size(), 1u);
        for (const std::string& text : expect.named) {
            EXPECT_NE(lines[0].text.find(text), std::string::npos) << lines[0].text << " does not name " << text;
        }
        for (const std::string& text : expect.notNamed) {
            EXPECT_EQ(lines[0].text.find(text), std::string::npos) << lines[0].text << " names " << text;
        }
    }
}

// The reader still loads (the index it cannot keep beside the recording is rebuilt by the next
// load), and the one line it logs names the file it could not write and why.
TEST(FailureLines, ARecordingInAReadOnlyFolderLoadsAndTheLineNamesTheIndexItCannotKeep) {
    ReadOnlyFolder folder(QUELNOR_TEST_RECORDING, "recording.raw");
    if (!folder.ok()) {
        GTEST_SKIP() << "cannot make a read-only folder here";
    }
    LogCapture log;
    auto reader = DvsFileReader::createFileReader(folder.file("recording.raw"));
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->loadFile());
    uint64_t events = 0;
    EXPECT_TRUE(reader->getMaxEvents(events));
    EXPECT_EQ(events, 82469u);
    const std::vector<LogLine> lines = linesAtLeast(log, LOG_WARN);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_ERROR);
    EXPECT_NE(lines[0].text.find(folder.file("recording.qnmark.tmp")), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find("not kept"), std::string::npos) << lines[0].text;
    EXPECT_FALSE(fs::exists(folder.file("recording.qnmark.tmp")));
}

// A header field that does not parse fails loadFile (false, no exception) with one error line that
// names the file and the field.
TEST(FailureLines, AHeaderFieldThatDoesNotParseFailsTheLoadWithALineNamingTheFileAndTheField) {
    struct Case {
        const char* header;
        const char* field;
    };
    const std::vector<Case> cases = {
        {"% format EVT3;width=abc;height=720\n", "width"},
        {"% format EVT3;width=1280;height=99999\n", "height"},
        {"% geometry 1280xabc\n", "geometry"},
        {"% dvs_start_timestamp soon\n", "dvs_start_timestamp"},
        {"% aps_start_timestamp 99999999999999999999999\n", "aps_start_timestamp"},
        {"% date yesterday\n", "date"},
    };
    SyntheticOptions options;
    options.items = 100;
    const std::vector<uint8_t> data = makeSyntheticStream(options).bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        TempDir dir;
        const std::string path = dir.file("damaged.raw");
        writeFileBytes(path, std::string("% evt 3.0\n") + c.header + "% end\n", data);
        auto reader = DvsFileReader::createFileReader(path);
        ASSERT_TRUE(reader);
        LogCapture log;
        bool loaded = true;
        EXPECT_NO_THROW(loaded = reader->loadFile());
        EXPECT_FALSE(loaded);
        const std::vector<LogLine> lines = linesAtLeast(log, LOG_WARN);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LOG_ERROR);
        EXPECT_NE(lines[0].text.find(path), std::string::npos) << lines[0].text;
        EXPECT_NE(lines[0].text.find(std::string("\"") + c.field + "\""), std::string::npos) << lines[0].text;
    }
}

// Callbacks of every kind that throw on every call: each is logged once with its exception's text,
// the callbacks after them still get every event (a self-checking stream: none false, none missed)
// and every trigger, and the camera streams on through a second script until it is stopped.
TEST(ThrowingCallbacks, AreLoggedOnceEachAndTheCameraStreamsOn) {
    LogCapture log;
    auto camera = std::make_shared<ScriptedCamera>();
    ASSERT_EQ(camera->open(), 0);
    SelfCheckingStream::Config config;
    config.period = 10;
    SelfCheckingStream stream(config);
    SelfCheckingChecker checker(config); // on the camera-loop thread until the stop
    std::atomic<uint64_t> events{0};
    std::atomic<uint64_t> triggers{0};
    std::atomic<int> reports{0};
    camera->addEventsStreamHandleCallback([](Event2D*, Event2D*) { throw std::runtime_error("no room for events"); });
    camera->addEventsStreamHandleCallback([&](Event2D* first, Event2D* last) {
        checker.check(first, last);
        events += static_cast<uint64_t>(last - first);
    });
    camera->addTriggerInCallback([](EventTriggerIn) { throw std::logic_error("no room for triggers"); });
    camera->addTriggerInCallback([&](EventTriggerIn) { ++triggers; });
    camera->setStatisticInfoCallback([&](QnStatisticInfo) {
        ++reports;
        throw 42;
    });
    ASSERT_EQ(camera->start(), 0);

    // A trigger edge at the stream's next time, between two pieces of it.
    const auto trigger = [&stream] {
        Evt3TestEncoder encoder;
        encoder.setTime(stream.nextTime()).addTrigger(EventTriggerIn(0, 1, stream.nextTime()));
        return encoder.bytes();
    };
    camera->transfer().script({stream.bytesUntil(500000), trigger(), stream.bytesUntil(1000000)});
    ASSERT_TRUE(eventually([&] { return events.load() == stream.countBetween(0, 1000000); }));
    camera->transfer().script({trigger(), stream.bytesUntil(1500000)});
    ASSERT_TRUE(eventually([&] { return events.load() == stream.countBetween(0, 1500000); }));
    // The statistics thread reports once a second: two reports, so its exception came twice.
    ASSERT_TRUE(eventually([&] { return reports.load() >= 2; }));
    EXPECT_EQ(camera->stop(), 0);

    EXPECT_TRUE(checker.clean()) << checker.firstError();
    EXPECT_EQ(checker.missed(), 0u);
    EXPECT_EQ(checker.delivered(), stream.countBetween(0, 1500000));
    EXPECT_EQ(triggers.load(), 2u);
    EXPECT_EQ(log.count(LOG_ERROR, "Event callback 0 threw an exception: no room for events. The camera goes on; "
                                   "further exceptions of this callback are not logged."),
              1);
    EXPECT_EQ(log.count(LOG_ERROR, "Trigger callback 0 threw an exception: no room for triggers. The camera goes "
                                   "on; further exceptions of this callback are not logged."),
              1);
    EXPECT_EQ(log.count(LOG_ERROR, "Statistics callback 0 threw an exception that is not a std::exception. The "
                                   "camera goes on; further exceptions of this callback are not logged."),
              1);
    EXPECT_EQ(log.countAt(LOG_ERROR), 3);
}

namespace {

// A running camera fed from the test's thread (an idle script), batching by count.
class ReplacedBatches : public testing::Test {
protected:
    void SetUp() override {
        camera = std::make_shared<ScriptedCamera>();
        ASSERT_EQ(camera->open(), 0);
        ASSERT_EQ(camera->start(), 0);
        camera->setBatchEventsNum(BATCH);
    }
    void TearDown() override { camera->stop(); }

    void feed(size_t count) {
        std::vector<Event2D> events;
        for (size_t i = 0; i < count; ++i, ++time) {
            events.emplace_back(static_cast<uint16_t>(time % 1280), static_cast<uint16_t>(time % 720), 1, time);
        }
        camera->feed(std::move(events));
    }

    static constexpr uint64_t BATCH = 10;
    std::shared_ptr<ScriptedCamera> camera;
    uint64_t time = 1;
};

} // namespace

// A batch the reader took is no loss, nor is the newest batch still waiting; each batch a newer one
// replaced before any getNextBatch took it is.
TEST_F(ReplacedBatches, OnlyBatchesReplacedBeforeAnyReaderTookThemAreCounted) {
    auto reader = std::async(std::launch::async, [this] {
        std::vector<Event2D> out;
        return camera->getNextBatch(out) ? out.size() : 0u;
    });
    ASSERT_TRUE(eventually([&] { return DvsCameraPrivateTestPeer::countBatchWaiters(*camera) == 1; }));
    feed(BATCH + 1); // one batch handed over, and taken
    EXPECT_EQ(reader.get(), BATCH);
    feed(BATCH); // the second, waiting
    EXPECT_EQ(camera->getStreamLossInfo().replacedBatches, 0u);
    feed(BATCH); // the third replaces the second
    StreamLossInfo loss = camera->getStreamLossInfo();
    EXPECT_EQ(loss.replacedBatches, 1u);
    EXPECT_EQ(loss.replacedEvents, BATCH);
}

// A block of 32 batches with no reader: 31 are replaced, the 32nd waits. They are counted, but an
// application that never called getNextBatch reads no batches and hears nothing of them. Once a reader
// came, one warning for all of them (at most one a second), and a new start counts afresh.
TEST_F(ReplacedBatches, AreCountedWithTheOtherLossesWarnedOnceAReaderCameAtMostOnceASecondAndCountedAfreshAfterAStart) {
    LogCapture log;
    feed(32 * BATCH + 1);
    const StreamLossInfo loss = camera->getStreamLossInfo();
    EXPECT_EQ(loss.replacedBatches, 31u);
    EXPECT_EQ(loss.replacedEvents, 31 * BATCH);
    EXPECT_EQ(loss.droppedBuffers, 0u);
    EXPECT_EQ(log.countAt(LOG_WARN), 0) << "no getNextBatch was called";

    auto reader = std::async(std::launch::async, [this] {
        std::vector<Event2D> out;
        return camera->getNextBatch(out) ? out.size() : 0u;
    });
    ASSERT_TRUE(eventually([&] { return DvsCameraPrivateTestPeer::countBatchWaiters(*camera) == 1; }));
    feed(BATCH); // a batch that replaces the 32nd, and the reader takes it
    EXPECT_EQ(reader.get(), BATCH);
    EXPECT_EQ(camera->getStreamLossInfo().replacedBatches, 32u);
    feed(31 * BATCH); // 31 more: the first waits, 30 are replaced, no second warning within the second
    EXPECT_EQ(camera->getStreamLossInfo().replacedBatches, 32u + 30u);
    ASSERT_EQ(log.countAt(LOG_WARN), 1);
    EXPECT_TRUE(log.has(LOG_WARN, "Event batches replaced before getNextBatch took them: 32 (320 events) since the "
                                  "start; the reader falls behind"));

    ASSERT_EQ(camera->stop(), 0);
    ASSERT_EQ(camera->start(), 0);
    EXPECT_EQ(camera->getStreamLossInfo().replacedBatches, 0u);
    EXPECT_EQ(camera->getStreamLossInfo().replacedEvents, 0u);
}

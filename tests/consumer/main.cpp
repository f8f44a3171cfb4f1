// Touches each of the three libraries, so the program links all three.
#include <QuelnorBase/QuelnorBase.h>
#include <QuelnorDriver/FileReader/DvsFileReader.h>
#include <QuelnorHal/EventStream/RawEventStreamFormat.h>

#include <cstdio>

int main() {
    quelnor::Event2D event(1, 2, 1, 3);
    quelnor::Logger::Instance().log_(quelnor::LOG_INFO, __FILE__, __LINE__, "consumer: event at (%d, %d)", event.x,
                                     event.y);
    quelnor::RawEventStreamFormat format("EVT3;height=720;width=1280");
    auto reader = quelnor::DvsFileReader::createFileReader("none.mp4"); // not a raw file: no reader
    bool ok = event.x == 1 && format["width"] == "1280" && reader == nullptr;
    std::puts(ok ? "consumer ok" : "consumer FAILED");
    return ok ? 0 : 1;
}

// Logs through its own "my_logger" (a file sink, its pattern, level warn) before and after the SDK
// logged; exits 0 when its logger kept all three and holds only its own lines.
#include <QuelnorBase/Logger.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    const std::string file = argc > 1 ? argv[1] : "own_logger.log";
    auto logger = spdlog::basic_logger_mt("my_logger", file, true);
    logger->set_pattern("APP %l %v");
    logger->set_level(spdlog::level::warn);
    logger->warn("before");
    quelnor::Logger::Instance().log_(quelnor::LOG_ERROR, __FILE__, __LINE__, "a line of the SDK");
    quelnor::Logger::Instance().setLogLevel(quelnor::LOG_INFO);
    logger->info("dropped by its own level");
    logger->warn("after");
    logger->flush();
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const bool kept = spdlog::get("my_logger") == logger && logger->level() == spdlog::level::warn &&
                      logger->sinks().size() == 1 && text.str() == "APP warning before\nAPP warning after\n";
    if (!kept) {
        std::fprintf(stderr, "my_logger was changed; its file holds:\n%s", text.str().c_str());
    }
    return kept ? 0 : 1;
}

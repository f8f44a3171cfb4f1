// An application's own spdlog logger, even one named "my_logger", is none of the SDK's business: the
// SDK logs through a logger of its own, and the application's keeps its level, pattern and sinks and
// gets none of the SDK's lines.
#include "QuelnorBase/Logger.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

using namespace quelnor;

TEST(LoggerSharing, LeavesALoggerOfTheApplicationAsItWas) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    auto own = std::make_shared<spdlog::logger>("my_logger", sink);
    own->set_pattern("APP %l %v");
    own->set_level(spdlog::level::warn);
    spdlog::register_logger(own);

    Logger::Instance().log_(LOG_ERROR, __FILE__, __LINE__, "from the SDK %d", 1);
    Logger::Instance().setLogLevel(LOG_WARN);
    Logger::Instance().setLogLevel(LOG_INFO);

    EXPECT_EQ(spdlog::get("my_logger"), own);
    EXPECT_EQ(own->level(), spdlog::level::warn);
    ASSERT_EQ(own->sinks().size(), 1u);
    EXPECT_EQ(own->sinks()[0], sink);
    EXPECT_EQ(out.str(), "") << "the SDK's line went to the application's logger";
    own->info("dropped by its own level");
    own->warn("its own line");
    EXPECT_EQ(out.str(), "APP warning its own line\n");
    spdlog::drop("my_logger");
}

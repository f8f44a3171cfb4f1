#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

#include "QuelnorBase/Logger.h"

namespace quelnor {

// Runs one user callback on a camera thread and stops an exception it throws there, so the thread
// goes on with the next callback and the stream. The first exception of each callback is logged at
// error level with its text; `reported` (one flag per registered callback) keeps its further ones
// out of the log, as a callback that throws once mostly throws on every call.
//
// Threads: the thread that runs the callback. Costs nothing while the callback does not throw.
template <typename Callback, typename... Args>
void callGuarded(const char* kind, uint32_t id, std::atomic<bool>& reported, const Callback& callback,
                 Args&&... args) {
    try {
        callback(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        if (!reported.exchange(true)) {
            QN_ERROR("%s %u threw an exception: %s. The camera goes on; further exceptions of this callback "
                     "are not logged.",
                     kind, id, e.what());
        }
    } catch (...) {
        if (!reported.exchange(true)) {
            QN_ERROR("%s %u threw an exception that is not a std::exception. The camera goes on; further "
                     "exceptions of this callback are not logged.",
                     kind, id);
        }
    }
}

} // namespace quelnor

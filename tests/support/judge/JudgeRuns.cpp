/*
 * Reads the judge's run count and base seed from the environment and turns a sequence index into a
 * seed of its own. Each call reads the variables again, so the values follow the environment at
 * that moment.
 */
#include "JudgeRuns.h"

#include <cstdlib>
#include <string>

namespace quelnor::test {
namespace {

constexpr uint64_t FIXED_BASE_SEED = 0x5eed'0f'ca'4e'aaULL;

uint64_t numberFrom(const char* variable, uint64_t fallback) {
    const char* text = std::getenv(variable);
    // An empty variable counts as unset.
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    // Base 0 accepts decimal, 0x-prefixed hex or 0-prefixed octal. Any trailing text, as in 12x,
    // makes the whole value fall back.
    const unsigned long long value = std::strtoull(text, &end, 0);
    return (end != nullptr && *end == '\0') ? value : fallback;
}

uint64_t baseSeed() {
    return numberFrom("QUELNOR_JUDGE_SEED", FIXED_BASE_SEED);
}

// splitmix64: neighbouring indices give unrelated seeds.
uint64_t mix(uint64_t value) {
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

} // namespace

int judgeSequences(int inCi) {
    const uint64_t scale = numberFrom("QUELNOR_JUDGE_SCALE", 1);
    // Values below 1 count as 1, so inCi 10 with scale 0 gives 10, and with scale 3 gives 30. The
    // cap below keeps the cast to int in range.
    const uint64_t runs = static_cast<uint64_t>(inCi < 1 ? 1 : inCi) * (scale < 1 ? 1 : scale);
    constexpr uint64_t MOST = 100'000'000;
    return static_cast<int>(runs > MOST ? MOST : runs);
}

uint64_t judgeSeed(int index) {
    return mix(baseSeed() ^ mix(static_cast<uint64_t>(index)));
}

std::string judgeSeedText(int index) {
    return "seed " + std::to_string(judgeSeed(index)) + " (QUELNOR_JUDGE_SEED=" + std::to_string(baseSeed()) +
           " runs it again as sequence " + std::to_string(index) + ")";
}

} // namespace quelnor::test

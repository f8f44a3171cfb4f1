#pragma once

#include <cstdint>
#include <string>

namespace quelnor::test {

// Environment of a randomized judge (a test that checks generated sequences against their known truth):
// - QUELNOR_JUDGE_SCALE=n runs n times the sequences the test runs in CI (scripts/stress-tests.sh);
// - QUELNOR_JUDGE_SEED=s starts from seed s instead of the fixed one, so a failure printed with its seed
//   can be run again alone.
// The count a judge runs: inCi times the scale (at least 1).
int judgeSequences(int inCi);

// The seed of sequence `index`: the base seed (fixed, or QUELNOR_JUDGE_SEED) mixed with the index, so
// every sequence stands alone and a failing one is repeated by its printed seed.
uint64_t judgeSeed(int index);

// "seed <s> (QUELNOR_JUDGE_SEED=<base> runs it again as sequence <index>)": for a failure message.
std::string judgeSeedText(int index);

} // namespace quelnor::test

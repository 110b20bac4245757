// The suites' simulated mode (--sim): every scenario runs under util's simulated scheduler
// (util/sim/sim.h), one thread at a time on simulated time, with its own seed, so that it runs
// in a fraction of its real time and a run is repeated exactly by its seed.
#ifndef TESTER1_SIMULATION_H_
#define TESTER1_SIMULATION_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tester {

// Turns the simulated scheduler on if the flags ask for it. Called by the suites' entries
// after util::ParseFlags, on the thread that runs the scenarios.
//
// Flags: --sim turns the mode on; --seed=N gives every scenario the seed N (absent: a fresh
// seed per scenario); --sim-check-determinism (implies --sim) runs every scenario twice with
// its seed and fails it if the two runs' schedules or records part; --sim-scheduler=random|pct
// (implies --sim) picks the scheduler's strategy (util::SimStrategy), --sim-pct-depth=D and
// --sim-pct-steps=K its priority change points.
void StartSimulationIfAsked();

// Runs one scenario attempt (`run`: body and clean-up) under the scheduler: prints
// "info: seed N", starts the scheduler's run with the seed, and on failure prints the command
// that replays it. With --sim-check-determinism, runs it twice and compares.
// REQUIRES: util::SimOn().
void RunSimulated(const std::function<void()>& run);

// Adds text to the record of the running scenario (its history, pass lines and failures),
// which the determinism check compares across two runs. Nothing outside the simulated mode.
void NoteRecord(std::string_view text);

// The command that runs the current scenario again with the given seed.
std::string ReplayCommand(uint64_t seed);

}  // namespace tester

#endif  // TESTER1_SIMULATION_H_

// The simulator program: the firmware on the simulated board, its lines
// attached to the world's models or the outside, paced or in lockstep.
#pragma once

#include "options.h"

namespace sim {

// Runs with parsed options until --for ends, a control client quits, or a
// signal; returns the exit code (0 done, 1 internal failure, 2 bad input).
int run_simulator(const Options &options);
// The whole program: parses argv, prints usage or errors, runs.
int simulator_main(int argc, char **argv);

}  // namespace sim

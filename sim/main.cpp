// spore-sim: the trap's controller firmware on the simulated board.
#include "simulator.h"

int main(int argc, char **argv) { return sim::simulator_main(argc, argv); }

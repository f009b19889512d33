// qrvn.discover: finds the maker's devices on the host's networks and prints
// them as a table or, with -j, as JSON.
#include "discover/discover_main.h"

int main(int argc, char** argv) { return discover_main(argc, argv); }

// The discovery tool's program: options, the run over the chosen interfaces
// and the output of every device found.
//
// Exit status: 0 after a completed run (also when nothing answered or the
// run was cut short by SIGHUP, SIGINT, SIGQUIT or SIGTERM, which print what
// was found so far); 254 when no seeker could be made; 255 for a usage error,
// an empty interface list, or a host whose interfaces cannot be listed.
#ifndef QRVN_DISCOVER_DISCOVER_MAIN_H
#define QRVN_DISCOVER_DISCOVER_MAIN_H

#include <stdint.h>

#include <string>
#include <vector>

#include "discover/output_formatter.h"

int discover_main(int argc, char** argv);

// Runs one seeker per name for run_ms against host:port and prints the
// devices found with formatter on standard output; the exit status.
int run_discovery(int64_t run_ms, const std::vector<std::string>& names, const char* host,
                  const char* port, output_formatter& formatter);

#endif  // QRVN_DISCOVER_DISCOVER_MAIN_H

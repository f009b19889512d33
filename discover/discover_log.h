// Progress messages of the discovery tool (option -v): on standard error,
// each preceded by "[<source>]: " naming the part that writes it ("main",
// "seeker" or "dev"). Standard output carries only the result.
#ifndef QRVN_DISCOVER_DISCOVER_LOG_H
#define QRVN_DISCOVER_DISCOVER_LOG_H

// Set once by the option parsing, before anything is logged.
extern bool discover_verbose_enabled;

// Writes the prefix and the printf-style message when -v was given.
void discover_verbose(const char* source, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif  // QRVN_DISCOVER_DISCOVER_LOG_H

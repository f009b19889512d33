#include "discover/discover_log.h"

#include <stdarg.h>
#include <stdio.h>

bool discover_verbose_enabled = false;

void discover_verbose(const char* source, const char* format, ...) {
  if (!discover_verbose_enabled) return;
  fprintf(stderr, "[%s]: ", source);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

/*
 * Ends the process with a given status; the log, stdout and stderr are flushed by hand first
 * because _Exit need not flush them.
 */
#include "process-exit.h"

#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nmb::dots {

void exit_now (int status)
{
  logger ().flush ();
  std::fflush (stdout);
  std::fflush (stderr);
  std::_Exit (status);
}

void fatal (std::string_view what, std::string_view cause)
{
  const std::string line = "Error: " + std::string (what) + ": " + std::string (cause) + "\n";
  logger ().flush ();
  std::fputs (line.c_str (), stderr);
  exit_now (kFatalStatus);
}

} // namespace nmb::dots

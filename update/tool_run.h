// Runs the system's tools (sudo, dpkg-deb, date) for qrvn.update.
//
// Every tool is started with fork and execvp, so it is found through PATH
// and every argument, the package path included, reaches it as one word: no
// shell ever parses a command text. Standard input is always /dev/null: the
// tools run unattended (the installation runs detached, without a terminal)
// and must never wait for an answer.
#ifndef QRVN_UPDATE_TOOL_RUN_H
#define QRVN_UPDATE_TOOL_RUN_H

#include <string>
#include <vector>

// Runs argv[0] (looked up in PATH) with argv and waits for its end. Its
// standard output goes to outFd and its standard error to errFd; -1 discards
// the stream. Returns the raw wait status (a tool that cannot be executed
// ends with exit status 127 and a line on errFd), or -1 with errno set when
// no process could be started.
int runTool(const std::vector<std::string>& argv, int outFd, int errFd);

// Runs argv like runTool with standard error discarded and reads the first
// line of its standard output (without the line feed, at most 511 bytes);
// the rest of the output is read and dropped, so a talkative tool can never
// block on a full pipe. gotLine tells whether any output came. Returns 0
// with the raw wait status in status, or -1 with errno set when the tool
// could not be started.
int runToolFirstLine(const std::vector<std::string>& argv, std::string& line, bool& gotLine, int& status);

#endif  // QRVN_UPDATE_TOOL_RUN_H

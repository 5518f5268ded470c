// The driver's log: every line on standard error under one time-stamp
// prefix, and the mark of log texts written apart from their call.
#ifndef LARKSPINDLE_JOB_LOG_H
#define LARKSPINDLE_JOB_LOG_H

#include <string>

// Writes "YYYY-mm-dd HH:MM:SS (pid):" into buf (len >= 19) and returns buf.
char* larkspindle_msg_prefix(char* buf, int len);

// One log line on standard error: the time-stamp prefix, a space, then the
// formatted text (which ends with its own newline), written in one piece so
// that lines of two threads never interleave.
void log_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A block of lines under one time stamp: the prefix alone on its line, then
// the lines as they are (tool output, notes of a failed start).
void log_block(const std::string& lines);

// Marks a log text written down apart from its log_msg or log_block call (a
// table's column, an argument, a failed start's notes), so that the check
// that docs/troubleshooting.md explains every log text finds it as well.
#define LOG_TEXT(text) text

// The text on one line, whatever it holds: a control character is shown
// escaped (\n, \t, \r, \xHH), so that a value cannot start a line of its own
// in a report or a log.
std::string one_line(const std::string& text);

#endif

// dbtool_password.h: where add-user takes the password from, other than the
// command line (where every user of the machine can see it): a file, standard
// input, or a question on the terminal without echo.
#pragma once

#include <string>

namespace dbtool {

// The most bytes of a password line that are read; a longer line is refused.
constexpr size_t kPasswordLineMax = 256;

// The first line of the file `path` (without its line end) into `password`.
// "" or the problem (the file cannot be read, is a folder, has a line longer
// than kPasswordLineMax).
std::string ReadPasswordFile(const std::string& path, std::string& password);

// The first line of the descriptor `fd` (standard input), read byte by byte so
// that nothing after the line is taken. "" or the problem (nothing to read, a
// line longer than kPasswordLineMax).
std::string ReadPasswordLine(int fd, std::string& password);

// Asks for the password of `user` twice on the terminal of standard input,
// with echo off (and back on, also after SIGINT, SIGTERM or SIGHUP during the
// question). "" or the problem (no terminal, the two answers differ).
std::string AskPassword(const std::string& user, std::string& password);

}  // namespace dbtool

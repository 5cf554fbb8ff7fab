// The console: stream guarding and the banner.
#pragma once

#include <streambuf>

namespace app {

// A console sink that discards everything and is not a terminal.
class _NullStream : public std::streambuf {
public:
    bool isatty() const { return false; }

protected:
    int overflow(int c) override { return c == traits_type::eof() ? traits_type::not_eof(c) : c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Run first: a missing standard output or error stream (a closed descriptor,
// as when launched from a desktop without a console) is pointed at /dev/null,
// or, failing that, the C++ stream is given a _NullStream. Otherwise a file or
// socket opened later would take descriptor 1 or 2 and receive console lines.
void guard_console_streams();

// The start-up banner, exactly as the console shows it.
void print_banner();

}  // namespace app

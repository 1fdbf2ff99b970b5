// How the program's socket servers read the errors of Boost.Asio: the display text of an error, and which
// failures of an accept are passing (the next accept may well succeed) rather than the end of the listener.
// Pure functions; any thread.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace corvane::shell {

// The operating system's text for a system error ("Address already in use"), else the error's own message.
std::string socket_error_text(const boost::system::error_code& ec);

// True for the accept failures after which a server pauses and accepts again: the process or system ran out of
// descriptors or memory for a moment, or a client gave up before its connection was taken.
bool is_transient_accept_error(const boost::system::error_code& ec);

}  // namespace corvane::shell

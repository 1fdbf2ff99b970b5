/*
 * Both functions check an error's category before its number, since a number means an errno value
 * only within the system category.
 */
#include "shell/socket_errors.h"

#include <cerrno>

#include "util/durable_write.h"

namespace corvane::shell {

std::string socket_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return util::os_error_text(ec.value());
  return ec.message();
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO: case EPERM: case EINTR:
    case ETIMEDOUT: case EHOSTUNREACH: case ENETUNREACH: case ENETDOWN: case EAGAIN:
      return true;
    default:
      // A closed acceptor's pending accept ends with ECANCELED, which lands here and so counts as
      // final.
      return false;
  }
}

}  // namespace corvane::shell

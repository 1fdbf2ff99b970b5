/*
 * Turns a failed gateway call into the line the user reads and the process exit code, both chosen
 * by the error's kind alone.
 */
#include "client/client_error.h"

namespace corvane::cli::client {

ClientError ClientError::from_status(std::uint16_t status, std::string message) {
  // The order follows the struct's fields; 404 becomes Http, 403 AccessDenied.
  return {status == 401 || status == 403 ? Kind::AccessDenied : Kind::Http, status, std::move(message)};
}

std::string ClientError::text() const {
  switch (kind) {
    case Kind::Timeout:
      return "request timed out";
    case Kind::Connect:
      return "cannot connect to server";
    case Kind::AccessDenied:
    case Kind::Http: {
      std::string out = kind == Kind::AccessDenied ? "access denied (HTTP " : "server returned HTTP ";
      out += std::to_string(status);
      out += kind == Kind::AccessDenied ? "): " : ": ";
      out += message;
      return out;
    }
    case Kind::Other:
      break;
  }
  // Other leaves the switch to land here, its message unadorned; a kind added without a case would
  // do the same.
  return message;
}

int ClientError::exit_code() const {
  switch (kind) {
    case Kind::Timeout:
      return 2;
    case Kind::Connect:
      return 3;
    case Kind::AccessDenied:
      return 4;
    case Kind::Http:
    case Kind::Other:
      break;
  }
  return 1;
}

}  // namespace corvane::cli::client

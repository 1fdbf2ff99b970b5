#include "commands/doctor.h"

namespace corvane::cli::commands::doctor {

std::optional<std::string> refused_while_off_message(const client::ClientError& error) {
  std::string reason;
  switch (error.kind) {
    case client::ClientError::Kind::Connect:
      reason = "the local API is not listening";
      break;
    case client::ClientError::Kind::AccessDenied:
      reason = "refused (HTTP " + std::to_string(error.status) + "): " + error.message;
      break;
    default:
      return std::nullopt;
  }
  return reason + "\nturn the API on - and allow this app - in Corvane > Settings > Apps & scripts";
}

}  // namespace corvane::cli::commands::doctor

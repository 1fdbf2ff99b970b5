// Support of the webhook egress tests: a resolver that answers host names from a table (an address literal
// resolves to itself, any other name fails as unknown), so that no test ever asks the system's resolver and only
// the addresses a test names are dialled; and the egress switches held live for the life of a `LiveEgress`.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <map>
#include <string>
#include <vector>

#include "gateway/integrations/switches.h"
#include "gateway/webhooks/delivery.h"

namespace corvane::gateway::testing {

using NameTable = std::map<std::string, std::vector<webhooks::delivery::IpAddress>>;

inline webhooks::delivery::Resolver table_resolver(NameTable names) {
  return [names = std::move(names)](const std::string& host,
                                    std::uint16_t) -> util::Result<std::vector<webhooks::delivery::IpAddress>> {
    auto found = names.find(host);
    if (found != names.end()) return found->second;
    boost::system::error_code error;
    auto literal = boost::asio::ip::make_address(host, error);
    if (error) return util::fail(std::string("Name or service not known"));
    return std::vector<webhooks::delivery::IpAddress>{literal};
  };
}

inline webhooks::delivery::IpAddress ip(const std::string& text) { return boost::asio::ip::make_address(text); }

// GATEWAY_ENABLED, WEBHOOKS_LIVE and LISTENERS_BOUND set while it lives; all three and the allowlist cleared after.
class LiveEgress {
 public:
  LiveEgress() { set(true); }
  ~LiveEgress() {
    set(false);
    set_webhook_local_allowlist({});
  }
  LiveEgress(const LiveEgress&) = delete;
  LiveEgress& operator=(const LiveEgress&) = delete;

  static void set(bool live) {
    GATEWAY_ENABLED = live;
    WEBHOOKS_LIVE = live;
    LISTENERS_BOUND = live;
  }
};

}  // namespace corvane::gateway::testing

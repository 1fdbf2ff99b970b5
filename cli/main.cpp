// corvane-zyle: the command-line client of the Corvane Zyle gateway.
#include <curl/curl.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "entry/entry.h"

// libcurl's global setup runs first, while main is the sole thread, and its cleanup waits until
// run has returned and both streams are flushed; failed setup exits with 1.
int main(int argc, char** argv) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fputs("error: failed to initialise the HTTP library\n", stderr);
    return 1;
  }
  std::vector<std::string> args(argv, argv + argc);
  const int code = corvane::cli::entry::run(args);
  std::cout.flush();
  std::cerr.flush();
  curl_global_cleanup();
  return code;
}

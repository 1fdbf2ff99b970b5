#include <string>
#include <vector>

#include "app/crash_evidence_hook.h"
#include "app/entry.h"

int main(int argc, char** argv) {
  corvane::app::crash_evidence::install();
  return corvane::app::run(std::vector<std::string>(argv, argv + argc));
}

#include <cstdio>

int main() {
  std::puts("Corvane Zyle");
  return 0;
}

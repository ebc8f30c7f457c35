#include <cstdio>

int main() {
  std::puts("ardentis");
  return 0;
}

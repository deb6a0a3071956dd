/*
 * Prints one line to standard output and exits with code 0.
 */
#include <cstdio>

int main() {
  std::fputs("hello\n", stdout);
  return 0;
}

/*
 * Entry point: copies argv into strings and runs the command line on the standard streams.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tool/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return murmel::run_cli(args, std::cin, std::cout, std::cerr);
}

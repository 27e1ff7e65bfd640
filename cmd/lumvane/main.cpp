/*
 * Hands the words after the program name to dispatch and exits with its result.
 */
#include <cstdio>
#include <cstdlib>

#include "cmd/lumvane/dispatch.h"

int main(int argc, char** argv) {
  lumvane::cli::Args args(argv + 1, argv + argc);
  std::exit(lumvane::cli::dispatch(args));
}

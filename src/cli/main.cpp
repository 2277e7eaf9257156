// kavo-cli's process entry.
#include <cstdio>

#include "cli/cli.h"

int main(int argc, char** argv) { return kavo::cli::Main(argc, argv, stdout, stderr); }

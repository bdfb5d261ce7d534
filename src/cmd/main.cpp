/*
 * Hands the command line to run and returns its exit status.
 */
#include "cmd/entry.hpp"

int main(int argc, char** argv) { return kestrane::cmd::run(argc, argv); }

/*
 * Runs allocwatch over its task table and exits with the result.
 */
#include "collector_common/cli_builder.h"

int main(int argc, char** argv) { return travek::cli::allocwatch_main(argc, argv, travek::cli::allocwatch_tasks()); }

// allocwatch's entry with the test task table, for the signal and exit-code tests.
#include "probe_tasks.h"

int main(int argc, char** argv) { return travek::cli::allocwatch_main(argc, argv, probe::Tasks()); }

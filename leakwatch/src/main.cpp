// leakwatch: the allocation sampler. Compiles and attaches its eBPF allocation tracker and
// prints, once per interval, the stacks with the most outstanding bytes.
#include <exception>

#include "collector_common/args.h"
#include "console.h"
#include "evtrix_wrapper/ksym.h"
#include "memleak.h"
#include "options.h"

int main(int argc, char** argv) {
  // Both maker libraries are in the process before any option is looked at.
  try {
    travek::ksym::load();
  } catch (const std::exception& failure) {
    zelvo_utils::Output::error_message(failure.what());
    return 1;
  }
  zelvo_utils::CommandLine common;
  leakwatch::CommandLine tool;
  try {
    zelvo_utils::process_command_line("memleak", "Zelvo Quarn Memleak Tool", travek::args::words(argc, argv),
                                      common, {&tool});
  } catch (const travek::args::ParserExit& exit) {
    return exit.emit();
  }
  zelvo_utils::Output::set_debug(common.debug);
  leakwatch::Memleak memleak(std::move(common), std::move(tool));
  return memleak.enter();
}

// Must not compile: the stage order of a tasker is final.
#include "collector_common/tasker.h"

class ReorderingTasker : public travek::cli::BaseTasker {
 public:
  using BaseTasker::BaseTasker;
  travek::cli::BaseArgsParser& args_parser() override { return parser(); }
  void enter() override {}
};

// allocwatch's registered tasks. memalloc and memalloc-report join here, between and after
// inner, once their parser and tasker classes exist.
#include "collector_common/cli_builder.h"

namespace travek::cli {

const TaskTable& allocwatch_tasks() {
  static const TaskTable tasks = {
      make_task_entry<InnerArgsParser, InnerTasker>(/*hidden=*/true),
  };
  return tasks;
}

}  // namespace travek::cli

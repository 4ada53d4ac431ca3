// allocwatch's registered tasks, in registration order.
#include "collector_common/cli_builder.h"
#include "memwatch/memalloc_report_task.h"
#include "memwatch/memalloc_task.h"

namespace travek::cli {

const TaskTable& allocwatch_tasks() {
  static const TaskTable tasks = {
      make_task_entry<InnerArgsParser, InnerTasker>(/*hidden=*/true),
      make_task_entry<memwatch::MemAllocArgsParser, memwatch::MemAllocTasker>(/*hidden=*/false),
      make_task_entry<memwatch::MemAllocReportParser, memwatch::MemAllocReportTasker>(/*hidden=*/true),
  };
  return tasks;
}

}  // namespace travek::cli

// The schemas of memwatch.db. Outside readers (a web interface, an IDE) open the file and
// rely on these texts, the foreign key to the table mem_stack (which the database does not
// hold; enforcement stays off) and the square brackets of common_info's first type included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace travek::memwatch {

inline constexpr std::string_view MEM_STACK_DATA = "mem_stack_data";
inline constexpr std::string_view MEM_STACK_TIME_DATA = "mem_stack_time_data";
inline constexpr std::string_view COMMON_INFO = "common_info";

inline constexpr std::string_view MEM_STACK_DATA_STANDARD =
    "stack_id INT PRIMARY KEY, stack_name TEXT, stack_info TEXT, increase_count INT, show_count INT, "
    "max_time_id INT";
inline constexpr std::string_view MEM_STACK_TIME_DATA_STANDARD =
    "time_id INT, stack_id INT, alloc_size INT, alloc_count INT, alloc_distribution TEXT, alloc_pid INT, "
    "FOREIGN KEY (stack_id) REFERENCES mem_stack(stack_id)";
inline constexpr std::string_view COMMON_INFO_STANDARD =
    "start_time varchar[255], end_time varchar(255), size varchar(255)";

struct TableSetting {
  std::string name;
  std::string standard;  // the column definitions and constraints
  std::string format;    // the column names, joined by bare commas
};

// The column list of a schema: the first word of each comma-separated part, parts that are
// a FOREIGN KEY constraint left out, joined by commas.
std::string column_format(std::string_view standard);

// mem_stack_data, then mem_stack_time_data.
std::vector<TableSetting> init_table_setting();

// "CREATE TABLE <name> (<standard>)".
std::string create_table_sql(const TableSetting& table);
// "INSERT INTO <name> (<format>) VALUES (?, ...)", one parameter per column.
std::string insert_sql(const TableSetting& table);

}  // namespace travek::memwatch

/*
 * Derives the SQL for two tables from their column definitions: init_table_setting pairs each
 * definition with the bare column list, which insert_sql needs, while create_table_sql uses the
 * definition itself.
 */
#include "memwatch/tables_setting.h"

#include <algorithm>

namespace travek::memwatch {

// Keeps the first word of each comma-separated part, skipping blank parts and FOREIGN clauses: "id
// INTEGER, size INTEGER, FOREIGN KEY(id) REFERENCES t(id)" gives "id,size". Every comma splits,
// even inside parentheses.
std::string column_format(std::string_view standard) {
  std::string format;
  std::size_t start = 0;
  while (start <= standard.size()) {
    std::size_t end = standard.find(',', start);
    if (end == std::string_view::npos) end = standard.size();
    std::string_view part = standard.substr(start, end - start);
    const std::size_t word_start = part.find_first_not_of(" \t\n");
    if (word_start != std::string_view::npos) {
      part.remove_prefix(word_start);
      const std::string_view word = part.substr(0, part.find_first_of(" \t\n"));
      if (word != "FOREIGN") {
        if (!format.empty()) format += ',';
        format += word;
      }
    }
    start = end + 1;
  }
  return format;
}

std::vector<TableSetting> init_table_setting() {
  std::vector<TableSetting> tables;
  for (const auto& [name, standard] : {std::pair{MEM_STACK_DATA, MEM_STACK_DATA_STANDARD},
                                       std::pair{MEM_STACK_TIME_DATA, MEM_STACK_TIME_DATA_STANDARD}}) {
    tables.push_back({std::string(name), std::string(standard), column_format(standard)});
  }
  return tables;
}

std::string create_table_sql(const TableSetting& table) {
  return "CREATE TABLE " + table.name + " (" + table.standard + ")";
}

std::string insert_sql(const TableSetting& table) {
  // One more column than commas: "id,size" has one comma, hence "?, ?". Values must be bound in
  // the order of `format`.
  const auto columns = std::count(table.format.begin(), table.format.end(), ',') + 1;
  std::string placeholders;
  for (long i = 0; i < columns; ++i) placeholders += i == 0 ? "?" : ", ?";
  return "INSERT INTO " + table.name + " (" + table.format + ") VALUES (" + placeholders + ")";
}

}  // namespace travek::memwatch

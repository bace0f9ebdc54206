// A user program: builds a table, adds a column to it and prints it.

#include <iostream>

#include "tavrin/data_table.h"

int main() {
    Tavrin::DataTableField table({Tavrin::ColumnDesc("close", Tavrin::TableColumn::kDouble, 1)}, 2);
    table.add_double_value("close", 10.5);
    table.add_double_value("close", 11.25);
    table.add_double_values("open", {10.0, 10.75});
    std::cout << table.print();
    return table.get_columns().size() == 2 ? 0 : 1;
}

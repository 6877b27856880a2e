/*
 * Builds column descriptors and hands them out as shared pointers to const, so holders cannot
 * change them.
 */
#include "core/schema/migrate/erm/erm.h"

namespace tessaro::erm {

std::shared_ptr<const erm::Column> Column::Make(std::string name, std::string column, std::string db_data_type,
                                                value::SQLDataTypePtr data_type) {
  // Qualified, because inside the struct plain Column names the string member.
  auto c = std::make_shared<erm::Column>();
  c->Name = std::move(name);
  c->Column = std::move(column);
  c->DBDataType = std::move(db_data_type);
  c->DataType = std::move(data_type);
  return c;
}

}  // namespace tessaro::erm

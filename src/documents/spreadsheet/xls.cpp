#include "documents/spreadsheet/formats.hpp"
namespace corvia::spreadsheet {
OpenResult open_xls(std::string_view) { return not_this_format(); }
}

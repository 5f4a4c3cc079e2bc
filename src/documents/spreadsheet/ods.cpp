#include "documents/spreadsheet/formats.hpp"
namespace corvia::spreadsheet {
OpenResult open_ods(std::string_view) { return not_this_format(); }
}

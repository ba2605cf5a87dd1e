/*
 * Builds the display name of an Arrow type by switching on its id and, for types that carry
 * parameters, casting to the matching class to read them. Lists and dictionaries call back into
 * arrow_type_name for the types inside, so nested names grow from the innermost type outward.
 * Structs, maps, unions and run-end encoded types are named without their children.
 */
#include "executor/io/arrow_type_names.h"

#include <arrow/type.h>

namespace velmor::executor::io {

namespace {

// A list type keeps its item type as child field 0, so this fits list kinds only. A list of lists
// of Int64 comes out as List(List(Int64)).
std::string item_name(const arrow::DataType& type) { return arrow_type_name(*type.field(0)->type()); }

std::string unit_name(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return "Second";
    case arrow::TimeUnit::MILLI: return "Millisecond";
    case arrow::TimeUnit::MICRO: return "Microsecond";
    case arrow::TimeUnit::NANO: return "Nanosecond";
  }
  return "Second";
}

}  // namespace

std::string arrow_type_name(const arrow::DataType& type) {
  using arrow::Type;
  // The casts below are unchecked and rely on the id just matched: a label put in the wrong group
  // would read parameters from a class the object is not.
  switch (type.id()) {
    case Type::NA: return "Null";
    case Type::BOOL: return "Boolean";
    case Type::INT8: return "Int8";
    case Type::INT16: return "Int16";
    case Type::INT32: return "Int32";
    case Type::INT64: return "Int64";
    case Type::UINT8: return "UInt8";
    case Type::UINT16: return "UInt16";
    case Type::UINT32: return "UInt32";
    case Type::UINT64: return "UInt64";
    case Type::HALF_FLOAT: return "Float16";
    case Type::FLOAT: return "Float32";
    case Type::DOUBLE: return "Float64";
    case Type::STRING: return "Utf8";
    case Type::LARGE_STRING: return "LargeUtf8";
    case Type::STRING_VIEW: return "Utf8View";
    case Type::BINARY: return "Binary";
    case Type::LARGE_BINARY: return "LargeBinary";
    case Type::BINARY_VIEW: return "BinaryView";
    case Type::FIXED_SIZE_BINARY:
      return "FixedSizeBinary(" + std::to_string(static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width()) + ")";
    case Type::DATE32: return "Date32";
    case Type::DATE64: return "Date64";
    case Type::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(type);
      // The zone is quoted when set and None when empty: Timestamp(Microsecond, "UTC") against
      // Timestamp(Second, None).
      return "Timestamp(" + unit_name(ts.unit()) + (ts.timezone().empty() ? ", None)" : ", \"" + ts.timezone() + "\")");
    }
    case Type::TIME32: return "Time32(" + unit_name(static_cast<const arrow::Time32Type&>(type).unit()) + ")";
    case Type::TIME64: return "Time64(" + unit_name(static_cast<const arrow::Time64Type&>(type).unit()) + ")";
    case Type::DURATION: return "Duration(" + unit_name(static_cast<const arrow::DurationType&>(type).unit()) + ")";
    case Type::INTERVAL_MONTHS: return "Interval(YearMonth)";
    case Type::INTERVAL_DAY_TIME: return "Interval(DayTime)";
    case Type::INTERVAL_MONTH_DAY_NANO: return "Interval(MonthDayNano)";
    case Type::DECIMAL32:
    case Type::DECIMAL64:
    case Type::DECIMAL128:
    case Type::DECIMAL256: {
      // The widths share one base class for precision and scale, so only the prefix depends on the
      // id: precision 10 and scale 2 in 128 bits give Decimal128(10, 2).
      const auto& decimal = static_cast<const arrow::DecimalType&>(type);
      const char* width = type.id() == Type::DECIMAL32   ? "Decimal32"
                          : type.id() == Type::DECIMAL64 ? "Decimal64"
                          : type.id() == Type::DECIMAL128 ? "Decimal128"
                                                          : "Decimal256";
      return std::string(width) + "(" + std::to_string(decimal.precision()) + ", " + std::to_string(decimal.scale()) + ")";
    }
    case Type::LIST: return "List(" + item_name(type) + ")";
    case Type::LARGE_LIST: return "LargeList(" + item_name(type) + ")";
    case Type::LIST_VIEW: return "ListView(" + item_name(type) + ")";
    case Type::LARGE_LIST_VIEW: return "LargeListView(" + item_name(type) + ")";
    case Type::FIXED_SIZE_LIST:
      // Size first, then item: three Float32 items give FixedSizeList(3, Float32).
      return "FixedSizeList(" + std::to_string(static_cast<const arrow::FixedSizeListType&>(type).list_size()) + ", " +
             item_name(type) + ")";
    case Type::STRUCT: return "Struct";
    case Type::MAP: return "Map";
    case Type::SPARSE_UNION:
    case Type::DENSE_UNION: return "Union";
    case Type::DICTIONARY: {
      const auto& dict = static_cast<const arrow::DictionaryType&>(type);
      // Index type before value type, as in Dictionary(Int32, Utf8).
      return "Dictionary(" + arrow_type_name(*dict.index_type()) + ", " + arrow_type_name(*dict.value_type()) + ")";
    }
    case Type::RUN_END_ENCODED: return "RunEndEncoded";
    // Other ids, extension types among them, take Arrow's own spelling, which need not follow the
    // style above.
    default: return type.ToString();
  }
}

}  // namespace velmor::executor::io

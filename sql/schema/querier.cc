/*
 * Implements the shared parts of the query interface: the deadline check, the conversion of text
 * values into typed destinations, and rows held in memory. ScanRow reads the current row through
 * the virtual Value and ColumnCount, so each Rows implementation gets the same conversions and
 * errors. With MemRows, Next must succeed before values can be read, and Err is worth asking only
 * after Next has returned false.
 */
#include "sql/schema/querier.h"

#include "absl/time/clock.h"
#include "lib/base/strings.h"

namespace tessaro::sqlschema {

// Cancellation is checked first, and with an infinite deadline the clock is not read at all.
bool Context::Done() const {
  if (cancelled != nullptr && cancelled->load()) return true;
  return deadline != absl::InfiniteFuture() && absl::Now() >= deadline;
}

const base::Error& ErrNoRows() {
  static const base::Error e = base::New("sql: no rows in result set");
  return e;
}

namespace {

base::Error NullInto(int col, std::string_view kind) {
  return base::Errorf("scan column %d: converting NULL to %s is unsupported", col, kind);
}

base::Error ParseBool(int col, std::string_view s, bool* out) {
  if (s == "t" || s == "true") {
    *out = true;
  } else if (s == "f" || s == "false") {
    *out = false;
  } else {
    return base::Errorf("scan column %d: cannot read %q as a boolean", col, s);
  }
  return {};
}

base::Error ParseInt(int col, std::string_view s, int64_t* out) {
  if (!base::ParseInt64(s, out)) return base::Errorf("scan column %d: cannot read %q as an integer", col, s);
  return {};
}

}  // namespace

// Fills destinations from left to right and stops at the first error, so the ones before it have
// already been overwritten.
base::Error Rows::ScanRow(std::span<const ScanDest> dest) {
  if (static_cast<int>(dest.size()) != ColumnCount()) {
    return base::Errorf("scan: expected %d destinations, got %d", ColumnCount(), static_cast<int>(dest.size()));
  }
  for (int i = 0; i < static_cast<int>(dest.size()); ++i) {
    std::optional<std::string_view> v = Value(i);
    base::Error err = std::visit(
        [&](auto* d) -> base::Error {
          using D = std::remove_pointer_t<decltype(d)>;
          // A Scanner receives NULL as an empty optional and decides for itself what it means.
          if constexpr (std::is_same_v<D, Scanner>) {
            return d->ScanValue(v);
          } else if constexpr (std::is_same_v<D, std::string>) {
            if (!v) return NullInto(i, "string");
            d->assign(*v);
          } else if constexpr (std::is_same_v<D, std::optional<std::string>>) {
            if (v) {
              *d = std::string(*v);
            } else {
              d->reset();
            }
          } else if constexpr (std::is_same_v<D, int64_t>) {
            if (!v) return NullInto(i, "int64");
            return ParseInt(i, *v, d);
          } else if constexpr (std::is_same_v<D, std::optional<int64_t>>) {
            // Cleared before parsing, so NULL or unreadable text leaves it empty instead of
            // keeping the previous row's number.
            d->reset();
            if (!v) return {};
            int64_t n = 0;
            BASE_RETURN_IF_ERROR(ParseInt(i, *v, &n));
            *d = n;
          } else if constexpr (std::is_same_v<D, bool>) {
            if (!v) return NullInto(i, "bool");
            return ParseBool(i, *v, d);
          } else {
            // Only std::optional<bool> is left of the destination types at this point.
            d->reset();
            if (!v) return {};
            bool b = false;
            BASE_RETURN_IF_ERROR(ParseBool(i, *v, &b));
            *d = b;
          }
          return {};
        },
        dest[i]);
    if (err) return err;
  }
  return {};
}

MemRows::MemRows(int columns, std::vector<Row> rows, base::Error err)
    : columns_(columns), rows_(std::move(rows)), err_(std::move(err)) {}

// next_ counts the rows handed out, so the current row is next_ - 1. It does not move at the end,
// and Value then still shows the last row.
bool MemRows::Next() {
  if (closed_ || next_ >= rows_.size()) {
    exhausted_ = true;
    return false;
  }
  ++next_;
  return true;
}

std::optional<std::string_view> MemRows::Value(int i) const {
  if (next_ == 0 || i < 0) return std::nullopt;
  const Row& row = rows_[next_ - 1];
  // A row shorter than the column count reads as NULL in its missing places.
  if (i >= static_cast<int>(row.size()) || !row[i]) return std::nullopt;
  return std::string_view(*row[i]);
}

// Holds the stored error back until Next has returned false, like a result that breaks off after
// some rows.
base::Error MemRows::Err() const { return exhausted_ ? err_ : base::Error(); }

base::Error MemRows::Close() {
  // Only stops Next; the rows stay in memory, so views from Value remain valid while the object
  // lives.
  closed_ = true;
  return {};
}

}  // namespace tessaro::sqlschema

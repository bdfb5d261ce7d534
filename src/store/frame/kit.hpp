// The record kit: one column table per record kind, naming for each column it reads the SQL
// expression, the member it fills and the codec that turns the stored value into the
// member's value. The table yields both the SELECT list and the row reader, so a reader can
// never take a column from a position its list does not hold.
//
//   constexpr auto kHostKit = kit::table(
//       kit::col<&Host::ID>("h.id"),
//       kit::col<&Host::Tags>("h.tags", kit::json_strings{}),
//       kit::col<&Host::Created>("h.created", kit::unix_seconds{}));
//   tx.query("SELECT " + kHostKit.list() + " FROM hosts h WHERE h.id = ?", id)
//       .one(kHostKit.reader());
//
// The SQL of each operation (FROM, WHERE, ORDER) stays written out where the operation is;
// the kit only supplies its column list and reader. A member of a member is reached with a
// longer path: kit::col<&Outer::inner, &Inner::field>("x"). Tables are constant values,
// safe to share between threads.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/columns.hpp"

namespace kestrane::store::kit {

using platform::sqlite::Row;

// --- codecs: how one stored column becomes one member ---

// The column as the member's own type (integers, bool as non-zero, reals, texts, BLOBs,
// optionals; see Row::get).
struct plain {
  template <class T>
  static void read(const Row& r, int i, T& out) {
    out = r.get<T>(i);
  }
};
// Whole seconds since the epoch; 0 is the zero time.
struct unix_seconds {
  static void read(const Row& r, int i, base::Time& out) { out = base::from_unix(r.int64(i)); }
};
// Milliseconds since the epoch; 0 is the zero time.
struct unix_millis {
  static void read(const Row& r, int i, base::Time& out) { out = base::from_millis(r.int64(i)); }
};
// A duration in whole microseconds; NULL reads as zero.
struct micros {
  static void read(const Row& r, int i, base::Duration& out) {
    out = base::Duration(r.get<std::int64_t>(i) * 1000);
  }
};
// A JSON list of texts or of integers (see strings_ and ints_).
struct json_strings {
  static void read(const Row& r, int i, std::vector<std::string>& out) {
    out = strings_(r.text_view(i));
  }
};
struct json_ints {
  static void read(const Row& r, int i, std::vector<std::int64_t>& out) {
    out = ints_(r.text_view(i));
  }
};
// A BLOB's bytes kept in a text member.
struct blob_bytes {
  static void read(const Row& r, int i, std::string& out) {
    auto b = r.blob(i);
    out.assign(b.begin(), b.end());
  }
};
// Whether the text is not empty (a column whose presence is all a record shows).
struct nonempty_text {
  static void read(const Row& r, int i, bool& out) { out = !r.text_view(i).empty(); }
};
// A scope's mode column: true for "rw".
struct write_mode {
  static void read(const Row& r, int i, bool& out) { out = r.text_view(i) == "rw"; }
};
// True only for the stored integer 1 (columns whose writers store 1 for yes).
struct exactly_one {
  static void read(const Row& r, int i, bool& out) { out = r.int64(i) == 1; }
};
// The column's text handed to a decoder: member = F(text).
template <auto F>
struct text_as {
  template <class T>
  static void read(const Row& r, int i, T& out) {
    out = F(r.text_view(i));
  }
};
// The cell handed to a decoder: member = F(row, index).
template <auto F>
struct cell_as {
  template <class T>
  static void read(const Row& r, int i, T& out) {
    out = F(r, i);
  }
};

// --- columns and tables ---

template <class R>
struct Column {
  std::string_view expr;              // as it stands in the SELECT list
  void (*read)(const Row&, int, R&);  // fills the member from column i
};

namespace detail {
template <class M>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
  using record = R;
};

template <auto P, auto... Rest, class O>
constexpr auto& at(O& o) {
  if constexpr (sizeof...(Rest) == 0) {
    return o.*P;
  } else {
    return at<Rest...>(o.*P);
  }
}

template <auto First, auto...>
struct first_of {
  using record = typename member_of<decltype(First)>::record;
};

template <class Codec, auto... Path>
void read_at(const Row& r, int i, typename first_of<Path...>::record& out) {
  Codec::read(r, i, at<Path...>(out));
}
}  // namespace detail

// One column: its expression, the member path it fills and its codec.
template <auto... Path, class Codec = plain>
constexpr Column<typename detail::first_of<Path...>::record> col(std::string_view expr,
                                                                 Codec = {}) {
  return {expr, &detail::read_at<Codec, Path...>};
}

template <class R, std::size_t N>
class Table {
 public:
  constexpr explicit Table(std::array<Column<R>, N> cols) : cols_(cols) {}

  static constexpr int size() { return static_cast<int>(N); }

  // The expressions comma-separated, as written.
  std::string list() const { return join(""); }
  // The same with every expression prefixed by "<alias>." (for tables whose expressions are
  // plain column names); an empty alias adds nothing.
  std::string list(std::string_view alias) const {
    return alias.empty() ? join("") : join(std::string(alias) + ".");
  }

  // Fills out from the row's columns first … first + size() - 1.
  void read(const Row& r, R& out, int first = 0) const {
    for (int k = 0; k < size(); ++k) cols_[static_cast<std::size_t>(k)].read(r, first + k, out);
  }
  R read(const Row& r, int first = 0) const {
    R out{};
    read(r, out, first);
    return out;
  }
  // A callable for Query::one / all reading a record from column 0 on.
  auto reader() const {
    return [this](const Row& r) { return read(r); };
  }

 private:
  std::string join(const std::string& prefix) const {
    std::string out;
    for (std::size_t k = 0; k < N; ++k) {
      if (k > 0) out += ", ";
      out += prefix;
      out += cols_[k].expr;
    }
    return out;
  }
  std::array<Column<R>, N> cols_;
};

// A table of the given columns, in SELECT order.
template <class R, class... More>
constexpr Table<R, 1 + sizeof...(More)> table(Column<R> first, More... more) {
  return Table<R, 1 + sizeof...(More)>(std::array<Column<R>, 1 + sizeof...(More)>{first, more...});
}

}  // namespace kestrane::store::kit

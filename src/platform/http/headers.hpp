// Header fields and decoded name/value lists (query strings and forms).
//
// Headers keeps fields in the order they were added; names compare without regard to case and
// keep the spelling they were first given. Values is the decoded form of
// "a=1&b=2&a=3": names are case-sensitive and may repeat. Both are plain values; a shared one
// may be read from several threads, but not read and changed at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kestrane::platform::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, "" when it is absent.
  std::string_view get(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field with one.
  void set(std::string_view name, std::string_view value);
  // Adds a value after the existing ones.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Whether two header names are equal without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b);

class Values {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of the name, "" when it is absent.
  std::string get(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
  bool has(std::string_view name) const;
  void add(std::string name, std::string value);
  void set(std::string_view name, std::string value);
  bool empty() const { return entries_.empty(); }

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Decodes an application/x-www-form-urlencoded text (a query string or a form body): "+" is a
// blank, %XX an escaped byte. A bad escape fails with kind invalid; pairs separated by ";" are
// refused the same way, as they are ambiguous between servers and proxies.
base::Result<Values> parse_query(std::string_view text);
// The encoded form, names sorted, for building links.
std::string encode_query(const Values& v);

// Percent-decoding of a path segment ("+" stays "+"); nullopt on a bad escape.
std::optional<std::string> unescape_path(std::string_view s);
// Percent-encoding of one path segment: unreserved characters and sub-delimiters stay as
// they are, "/" and everything else is escaped.
std::string escape_path_segment(std::string_view s);
// Percent-encoding of a query name or value ("+" for a blank).
std::string escape_query(std::string_view s);

// One cookie of a Cookie header.
struct Cookie {
  std::string name;
  std::string value;
};

// The cookies of the request's Cookie header fields, in order. Pairs with an invalid name are
// skipped; a value's surrounding double quotes are removed.
std::vector<Cookie> parse_cookies(const Headers& h);

// A Set-Cookie header value.
struct SetCookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  int64_t max_age = 0;  // > 0: Max-Age seconds; < 0: delete now (Max-Age=0); 0: session cookie
  std::optional<int64_t> expires_unix;  // an Expires attribute (seconds since the epoch)
  bool secure = false;
  bool http_only = false;
  std::string same_site;  // "Lax", "Strict", "None" or empty
};
// The header text; characters not allowed in a cookie value are dropped, as browsers would
// refuse the whole cookie otherwise.
std::string format_set_cookie(const SetCookie& c);

}  // namespace kestrane::platform::http

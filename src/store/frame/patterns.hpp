// The store's patterns (RE2 syntax), compiled once and shared read-only by all threads.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace kestrane::store {

// Dotted paths of lower-case words: the key paths of extra-value series ("disk.root").
const re2::RE2& keyPathPattern();
// A domain name of at least two labels of lower-case letters, digits, "_" and inner "-".
const re2::RE2& domainPattern();
// A machine's name: one or more labels of at most 63 lower-case letters, digits, "_" and
// inner "-", joined by dots ("web1", "ns1.example.net").
const re2::RE2& hostNamePattern();
// Lower-case letters and digits in groups joined by single "-": the slug of a status page.
const re2::RE2& slugPattern();

// Whole-text matches of the patterns above.
bool isKeyPath(std::string_view s);
bool isDomain(std::string_view s);
bool isHostName(std::string_view s);
bool isSlug(std::string_view s);

}  // namespace kestrane::store

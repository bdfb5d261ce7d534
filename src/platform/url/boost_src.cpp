// The one translation unit that compiles Boost.URL (separate compilation): every other file
// includes its headers only.
#include <boost/url/src.hpp>

// Router: method-and-wildcard routes to handlers.
//
// A pattern is "[METHOD ]PATH". PATH starts with "/" and is made of segments:
//   - a literal ("hosts"), compared with the request's decoded segment;
//   - "{name}": any one non-empty segment, read back with Request::path_value("name");
//   - "{name...}", last only: the rest of the path, possibly empty ("/files/{p...}" matches
//     "/files/" and "/files/a/b" with p = "a/b");
//   - "{$}", last only: the path ends with the slash before it ("/a/{$}" matches only "/a/").
// A PATH ending in "/" matches itself and every path under it ("/api/v1/"). A pattern without
// a method matches every method; "GET" also answers HEAD.
//
// When several patterns match, the most specific wins: segment by segment a literal beats a
// wildcard, which beats a rest wildcard or a trailing "/"; between equal paths a pattern with
// a method beats one without. A path that matches patterns of other methods only is answered
// 405 with an Allow header; no match at all is 404. A path that is not clean ("//", "/./",
// "/../") is redirected to its clean form, and "/a" to "/a/" when only "/a/" exists. A
// request whose "{name}" segment holds an encoded "/" (%2F) is answered 400: a name is one
// segment. A path
// that does not decode, or whose segment holds an encoded "/" (%2F), is answered 400.
//
// Routes are registered before serving starts; serve() may then run on many threads at once.
// Copies of a Router share its routes.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace kestrane::platform::http {

using Handler = std::function<void(Request&, ResponseWriter&)>;

class Router {
 public:
  Router();

  // Adds a route. A malformed pattern or one registered twice fails with kind invalid (and is
  // remembered by check()).
  base::Result<void> handle(std::string_view pattern, Handler h);
  // Hands every request whose path is under prefix (which must end in "/") to h, path
  // unchanged: mount("/api/v1/", api.handler()).
  base::Result<void> mount(std::string_view prefix, Handler h);
  // Replaces the default answers: 404 "404 page not found"; 405 "Method Not Allowed" (the
  // Allow header is set before the handler runs).
  void set_not_found(Handler h);
  void set_method_not_allowed(Handler h);

  // The first registration failure, if any.
  base::Result<void> check() const;

  void serve(Request& r, ResponseWriter& w) const;
  // A handler that serves through this router (sharing its routes).
  Handler handler() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The clean form of a path: one slash between segments, "." and ".." resolved, the trailing
// slash kept; "/" for an empty path.
std::string clean_path(std::string_view p);

}  // namespace kestrane::platform::http

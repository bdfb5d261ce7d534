// What the three routes share: reading a body's first JSON value, writing answers, and
// authenticating an agent. Internal to the ingress.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "store/inventory/agents.hpp"

namespace kestrane::ingress {

namespace http = platform::http;

// The text of the first JSON value of a body read through `limit` bytes, checked to be well
// formed; whatever follows it is not read. The failure is the reader's message: the body over
// the limit, nested deeper than the JSON bound (never parsed then), or the parser's complaint
// without the bytes it read (a body may carry a join token).
base::Result<std::string_view> firstValue(std::string_view body, std::size_t limit);
// The same value parsed.
base::Result<nlohmann::json> firstJSON(std::string_view body, std::size_t limit);

// A request body's value must be an object; null reads as the empty one.
base::Result<void> objectBody(const nlohmann::json& body);
// Copies one member of a body object: absent or null leaves `out` as it is; a value of another
// type fails ("token: a string is expected, not number"), as does an integer beyond `out`'s
// range or a fraction.
base::Result<void> member(const nlohmann::json& body, std::string_view key, std::string& out);
base::Result<void> member(const nlohmann::json& body, std::string_view key, int& out);
// An object member (the machine facts): `out` stays null when it is absent or null.
base::Result<void> objectMember(const nlohmann::json& body, std::string_view key,
                                nlohmann::json& out);

// Answers status with the object: sorted keys, <, > and & escaped, a final line feed.
void answer(http::ResponseWriter& w, int status, const base::JsonObject& body);
// Answers {"error": message, "status": status}.
void refuse(http::ResponseWriter& w, int status, std::string_view message);
// Answers a store failure: a write the full disk refused is 503 with Retry-After and words
// naming what is full (the agent sends again later); any other is `status` with its text.
void refuseStore(http::ResponseWriter& w, int status, const base::Error& err);

// The agent whose credential the request carries; nothing when the request has been answered
// 401 (no usable "Bearer " header: with the WWW-Authenticate challenge; an unknown or
// archived credential: without it).
std::optional<store::Agent> authenticate(store::Store& st, const http::Request& r,
                                         http::ResponseWriter& w);

}  // namespace kestrane::ingress
